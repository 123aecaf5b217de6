// The window keeps its zoom: wheel and key zoom, pinch gestures and touch moves are cancelled.
(function () {
  if (typeof window === "undefined" || typeof document === "undefined") return;
  function stop(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
  function install() {
    document.body.addEventListener(
      "wheel",
      function (event) {
        if (event.ctrlKey || event.metaKey) stop(event);
      },
      { passive: false, capture: true }
    );
    document.addEventListener("touchmove", stop, { passive: false, capture: true });
    window.addEventListener(
      "keydown",
      function (event) {
        if ((event.ctrlKey || event.metaKey) && (event.key === "-" || event.key === "=" || event.key === "0")) {
          stop(event);
        }
      },
      true
    );
    ["gesturestart", "gesturechange", "gestureend"].forEach(function (name) {
      document.addEventListener(
        name,
        function (event) {
          event.preventDefault();
        },
        { passive: false }
      );
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", install);
  else install();
})();
