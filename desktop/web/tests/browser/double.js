// A stand-in for the program's bridge, installed into the page before its script runs.
// It keeps a small session state, records every call in `window.__double.calls`, fails
// the commands named in `window.__double.fail` with their text, answers from
// `window.__double.handlers` before its own, and `__double.emit` delivers an event as the
// program would. The commands named in the fixture's `held` list wait, from the page's
// first call on, until `__double.release(name)` answers them.
(fixture) => {
  const state = JSON.parse(JSON.stringify(fixture));
  const listeners = {};
  const held = new Set(state.held || []);
  const waiting = [];
  const d = {
    state,
    calls: [],
    fail: {},
    emit(event, payload) {
      for (const fn of listeners[event] || []) fn(payload);
    },
    release(name) {
      held.delete(name);
      for (const w of waiting.filter((w) => w.name === name)) {
        waiting.splice(waiting.indexOf(w), 1);
        w.resolve(window.__KESTRELON__.invoke(name, w.args));
      }
    },
    count(name) {
      return d.calls.filter((c) => c.name === name).length;
    },
  };
  const handlers = {
    get_status: () => state.status,
    get_settings: () => state.settings,
    set_settings: ({ settings }) => (state.settings = settings),
    get_content: () => state.content,
    recent_activity: ({ count }) => state.activity.slice(-count),
    get_devices: () => state.devices || { output: [], input: [] },
    test_output: () => null,
    local_stt_info: () =>
      state.stt || {
        available: true,
        model_present: false,
        model_file: 'ggml-base.en.bin',
        model_path: null,
        approx_bytes: 148000000,
      },
    delete_stt_model: () => ((state.stt = { ...state.stt, model_present: false }), null),
    obs_test: () => state.obsVersion || '5.5.2',
    obs_inputs: () => state.obsInputs || [],
    get_key_status: () => state.keys,
    unlock_keyring: () => null,
    get_hotkeys: () => state.bindings || { bindings: [] },
    set_hotkeys: ({ bindings }) => ((state.bindings = bindings), null),
    hotkey_status: () =>
      state.hotkeyStatus || { running: true, count: 7, unsupported: null, last_error: null },
    api_token: () => state.token ?? 'tok-123456',
    api_url: () => state.apiUrl ?? 'http://127.0.0.1:3847',
    gsi_cs2_cfg: () => '"Kestrelon"\n{\n}\n',
    gsi_dota2_cfg: () => '"Kestrelon dota"\n{\n}\n',
    cloud_status: () =>
      state.cloud || {
        relay: 'https://relay.kestrelon.app',
        linked: false,
        restore_key: null,
        entitlement: null,
        error: null,
      },
    cloud_email_start: () => null,
    mute: () => ((state.status.muted = true), null),
    unmute: () => ((state.status.muted = false), null),
    trigger: () => null,
    export_clip: () => ({ path: '/clips/a.wav', video: false, seconds: 15 }),
    list_voices: () => state.voices || { elevenlabs: [], cartesia: [], errors: [] },
    list_adapters: () =>
      (state.adapters || []).map((a) => ({
        ...a,
        enabled: state.settings.adapters.includes(a.id),
      })),
    list_stinger_sets: () =>
      state.stingerSets || { sets: [], current: null, rendering: [], root: '' },
    set_key: ({ kind, value }) => {
      state.keys = state.keys.filter((k) => k.kind !== kind);
      state.keys.push({ kind, present: true, preview: `${value.slice(0, 6)}…${value.slice(-4)}` });
      return null;
    },
    clear_key: ({ kind }) => ((state.keys = state.keys.filter((k) => k.kind !== kind)), null),
    set_persona_voice: ({ personaId, provider, voiceId }) => {
      const o = (state.settings.voice_overrides[personaId] ||= {
        cartesia: null,
        elevenlabs: null,
        design_brief: '',
      });
      o[provider] = voiceId;
      return state.settings;
    },
    preview_voice: () => new Promise((r) => setTimeout(() => r('ok'), 50)),
    get_persona: ({ id }) => {
      const p = (state.sheets || {})[id];
      if (!p) throw `no persona ${id}`;
      return p;
    },
    save_persona: ({ persona }) => {
      (state.sheets ||= {})[persona.id] = persona;
      if (!state.content.personas.some((c) => c.id === persona.id)) {
        state.content.personas.push({
          id: persona.id,
          name: persona.name,
          tagline: persona.tagline,
          origin: 'user',
          family_safe: persona.family_safe,
          samples: persona.samples,
          favourite_tags: persona.favourite_tags,
          has_elevenlabs_voice: !!persona.voice.elevenlabs,
          has_cartesia_voice: !!persona.voice.cartesia,
        });
      }
      return persona;
    },
    delete_persona: ({ id }) => {
      state.content.personas = state.content.personas.filter((p) => p.id !== id);
      return null;
    },
    audition_persona: () => 'Look at that, folks.',
  };
  window.__double = d;
  window.__KESTRELON__ = {
    invoke(name, args) {
      if (held.has(name)) return new Promise((resolve) => waiting.push({ name, args, resolve }));
      d.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (name in d.fail) return Promise.reject(d.fail[name]);
      const h = (d.handlers && d.handlers[name]) || handlers[name];
      if (!h) return Promise.reject(`Command ${name} not found`);
      try {
        const r = h(args ?? {});
        if (r instanceof Promise) return r;
        return Promise.resolve(JSON.parse(JSON.stringify(r ?? null)));
      } catch (e) {
        return Promise.reject(typeof e === 'string' ? e : String(e));
      }
    },
    listen(event, fn) {
      (listeners[event] = listeners[event] || []).push(fn);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((f) => f !== fn);
      });
    },
    openUrl: (url) => (d.calls.push({ name: 'openUrl', args: { url } }), Promise.resolve()),
    openPath: (path) => (d.calls.push({ name: 'openPath', args: { path } }), Promise.resolve()),
    revealItemInDir: (paths) => (
      d.calls.push({ name: 'revealItemInDir', args: { paths } }),
      Promise.resolve()
    ),
    version: () => Promise.resolve('0.1.11'),
    restart: () => (d.calls.push({ name: 'restart', args: {} }), Promise.resolve()),
  };
};
