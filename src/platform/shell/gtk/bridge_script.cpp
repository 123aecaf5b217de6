// The page-side bridge, injected into the page before any of its scripts run. __MEDIA__ and
// __PROTOCOL__ are filled in when the window is made.
namespace shell::gtk {
extern const char* const kBridgeScript;
const char* const kBridgeScript = R"JS((() => {
  if (window.__KESTREL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrel;
  const MEDIA = __MEDIA__;
  const PROTOCOL = __PROTOCOL__;
  const callbacks = new Map();
  let nextCallback = 1;

  function transformCallback(cb, once = false) {
    const id = nextCallback++;
    callbacks.set(id, { cb, once });
    return id;
  }
  function unregisterCallback(id) { callbacks.delete(id); }
  // Called by the shell with a callback id and the JSON text of the value.
  function run(id, text) {
    const c = callbacks.get(id);
    if (!c) return;
    if (c.once) callbacks.delete(id);
    let value;
    try { value = JSON.parse(text); } catch { value = text; }
    c.cb(value);
  }
  function base64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  async function invoke(cmd, args = {}) {
    if (!handler) throw 'the command bridge is not available';
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    const message = raw
      ? { cmd, raw: base64(args instanceof Uint8Array ? args : new Uint8Array(args)) }
      : { cmd, args: JSON.stringify(args ?? {}) };
    const answer = String(await handler.postMessage(JSON.stringify(message)));
    let value;
    try { value = JSON.parse(answer.slice(1)); } catch { value = answer.slice(1); }
    if (answer[0] !== '1') throw value;
    return value;
  }
  // Local files: the media endpoint serves both images and players; without it, the custom
  // protocol (which players cannot use).
  function convertFileSrc(path, protocol = PROTOCOL) {
    const encoded = encodeURIComponent(path);
    if (protocol === PROTOCOL && MEDIA) return MEDIA + encoded;
    return protocol + '://localhost/' + encoded;
  }
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__KESTREL__', fixed(Object.freeze({ invoke, transformCallback, unregisterCallback, convertFileSrc })));
  Object.defineProperty(window, '__KESTREL_IPC__', fixed(Object.freeze({ run })));
  // A file dropped outside a drop zone must not open in the window.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());
})();
)JS";
}  // namespace shell::gtk
