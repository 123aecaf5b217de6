import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// The kit's motion features load lazily; loaded once here, they arrive at once in every test and
// never after a test's page is torn down.
await import("@heroui/dom-animation");

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete window.__KESTREL__;
  document.documentElement.className = "";
});
