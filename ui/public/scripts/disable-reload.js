// The page is never reloaded: Control/Command + R (with or without Shift) does nothing.
(function () {
  if (typeof window === "undefined" || typeof document === "undefined") return;
  function install() {
    window.addEventListener(
      "keydown",
      function (event) {
        if ((event.ctrlKey || event.metaKey) && (event.key === "r" || event.key === "R")) {
          event.preventDefault();
          event.stopImmediatePropagation();
        }
      },
      true
    );
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", install);
  else install();
})();
