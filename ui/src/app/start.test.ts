import { expect, it, vi } from "vitest";

it("sets the window globals and leaves an already filled app element alone", async () => {
  document.body.innerHTML = '<div id="app"><p>already here</p></div><div id="portal"></div>';
  vi.resetModules();
  await import("../main");
  await new Promise((r) => setTimeout(r, 50));
  expect(document.getElementById("app")!.innerHTML).toBe("<p>already here</p>");
  expect([window.__appVersion, window.__envMode]).toEqual(["1.0.0", "production"]);
  document.body.innerHTML = "";
}, 20_000);
