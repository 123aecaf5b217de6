// Shown until the real front end is built: proves the page, the bridge and the back end meet.
const status = document.getElementById('status');
const bridge = window.__KESTREL__;
if (!bridge) {
  status.textContent = 'The command bridge is missing.';
} else {
  bridge
    .invoke('plugin:app|version')
    .then((v) => { status.textContent = `Version ${v}: the back end is connected.`; })
    .catch((e) => { status.textContent = `The back end did not answer: ${e}`; });
}
