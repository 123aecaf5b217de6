// Focus outlines for keyboard users only: hidden once the pointer moves over the page (or the
// window loses focus), shown again from the second key release on.
(function () {
  if (typeof window === "undefined" || typeof document === "undefined") return;
  function install() {
    var extra = "";
    function unfocus() {
      var sheet = document.createElement("style");
      document.head.appendChild(sheet);
      var keyCount = 0;
      function hide() {
        keyCount = 0;
        if (sheet.textContent === "") {
          sheet.textContent =
            "::-moz-focus-inner{border:0 !important;}" +
            ":focus{outline:none !important;box-shadow:none !important;}" +
            "*:focus-visible{outline:none !important;box-shadow:none !important;}" +
            extra;
        }
      }
      document.addEventListener("mouseover", hide);
      window.addEventListener("blur", hide);
      document.addEventListener("keyup", function () {
        keyCount += 1;
        if (keyCount > 1) sheet.textContent = "";
      });
    }
    unfocus.style = function (text) {
      extra += text;
    };
    window.unfocus = unfocus;
    unfocus();
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", install);
  else install();
})();
