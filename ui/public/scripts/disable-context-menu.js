// In the shipped program the page behaves like a native window: no context menu, no text selection.
(function () {
  if (typeof window === "undefined" || typeof document === "undefined") return;
  function install() {
    if (window.__envMode !== "production") return;
    function cancel(event) {
      event.preventDefault();
    }
    document.addEventListener("contextmenu", cancel, true);
    document.addEventListener("selectstart", cancel, true);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", install);
  else install();
})();
