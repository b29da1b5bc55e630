// Shows the session's state until the real page is built into the program.
const state = document.getElementById('state');
const bridge = window.__KESTRELON__;
if (bridge) {
  bridge.invoke('get_status', {}).then(
    (status) => { state.textContent = status && status.muted ? 'Muted' : 'Live'; },
    () => { state.textContent = 'Live'; });
  bridge.listen('activity', (entry) => {
    if (entry && typeof entry.text === 'string') state.textContent = entry.text;
  });
}
