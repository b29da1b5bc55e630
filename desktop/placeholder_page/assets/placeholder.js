// Shows the session's state until the real page is built into the program.
const state = document.getElementById('state');
const bridge = window.__KESTRELON__;
if (bridge) {
  bridge.invoke('get_status', {}).then(
    (status) => { state.textContent = status && status.muted ? 'Muted' : 'Live'; },
    () => { state.textContent = 'Live'; });
  // The address with the port the program really listens on.
  bridge.invoke('api_url', {}).then(
    (url) => { document.getElementById('api').textContent = `The co-host runs; its local API listens on ${url}.`; },
    (error) => { document.getElementById('api').textContent = `The co-host runs; ${error}.`; });
  bridge.listen('activity', (entry) => {
    if (entry && typeof entry.text === 'string') state.textContent = entry.text;
  });
}
