// The page-side bridge, in two halves, both injected into the top frame only, before any of the
// page's scripts run.
//
// The message handler lives in a script world of its own, which no script of the page and no
// frame inside it can reach: only the carrier below, in the top frame, can post a call. The page
// talks to the carrier through events on its document. __MEDIA__ and __PROTOCOL__ are filled in
// when the window is made.
namespace shell::gtk {
// These declarations give the three constants external linkage, which a namespace-scope const
// object lacks by default in C++; gtk_app.cpp declares the same three names and uses the
// definitions below.
extern const char* const kBridgeWorld;
extern const char* const kBridgeScript;
extern const char* const kCarrierScript;

// The carrier script runs in this world, and create_window registers the "kestrel" message handler
// for this world only, so `window.webkit.messageHandlers.kestrel` exists nowhere else.
const char* const kBridgeWorld = "kestrel-bridge";

// The carrier takes a call only when the event's detail parses as `[number, string]`, and it calls
// preventDefault to tell the sender the call was taken. A plain resolved reply is not the shell's
// answer, so it becomes a failure. A rejection whose message starts with "1" or "0" is passed on
// as it is; for example, '1{"a":1}' reaches the page unchanged. Any other rejection, such as one
// with the message "boom", becomes '0' followed by the JSON string of the error.
const char* const kCarrierScript = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrel;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('kestrel-bridge-reply', { detail: JSON.stringify([id, text]) }));
  document.addEventListener('kestrel-bridge-call', (e) => {
    let call;
    try { call = JSON.parse(String(e.detail)); } catch { return; }
    if (!Array.isArray(call) || typeof call[0] !== 'number' || typeof call[1] !== 'string') return;
    const [id, message] = call;
    e.preventDefault();  // taken: the page's side knows that the call went out
    // The shell answers every call with a text, "1" or "0" and then the JSON text, which
    // arrives as the message of the reply's error; anything else is WebKit's own failure.
    post(message).then((reply) => answer(id, '0' + JSON.stringify('no answer: ' + String(reply))),
                       (error) => {
                         const text = error && typeof error.message === 'string' ? error.message : '';
                         answer(id, text[0] === '1' || text[0] === '0' ? text : '0' + JSON.stringify(String(error)));
                       });
  });
})();
)JS";

// This script runs in the page's own world, and the `__KESTREL__` check keeps a second injection
// from installing it twice. post sends a cancelable event, and dispatchEvent returns true only
// when no listener cancelled it, so no carrier took the call. base64 converts the bytes in slices
// of 0x8000 so each `fromCharCode.apply` gets a bounded argument count. An answer starting with
// "1" resolves invoke; any other answer is thrown. Both globals are frozen and non-writable, so
// the page cannot replace them.
const char* const kBridgeScript = R"JS((() => {
  if (window.__KESTREL__) return;
  const MEDIA = __MEDIA__;
  const PROTOCOL = __PROTOCOL__;
  const callbacks = new Map();
  let nextCallback = 1;
  const calls = new Map();
  let nextCall = 1;
  document.addEventListener('kestrel-bridge-reply', (e) => {
    let reply;
    try { reply = JSON.parse(String(e.detail)); } catch { return; }
    const done = Array.isArray(reply) && calls.get(reply[0]);
    if (!done) return;
    calls.delete(reply[0]);
    done(String(reply[1]));
  });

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
  // The carrier's answer: "1" or "0" (success or failure), then the JSON text.
  function post(message) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      calls.set(id, resolve);
      const call = new CustomEvent('kestrel-bridge-call', { cancelable: true, detail: JSON.stringify([id, message]) });
      if (document.dispatchEvent(call)) {
        calls.delete(id);
        reject('the command bridge is not available');
      }
    });
  }
  async function invoke(cmd, args = {}) {
    const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
    const message = raw
      ? { cmd, raw: base64(args instanceof Uint8Array ? args : new Uint8Array(args)) }
      : { cmd, args: JSON.stringify(args ?? {}) };
    const answer = await post(JSON.stringify(message));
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
