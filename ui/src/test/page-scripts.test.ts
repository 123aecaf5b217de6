// The four classic scripts of the page document, run as the document runs them.
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";

const scriptsDir = path.resolve(__dirname, "../../public/scripts");
const cleanups: (() => void)[] = [];

// Runs a script with listeners tracked, so each case starts from a clean window.
function runScript(name: string) {
  const targets = [window, document, document.body] as EventTarget[];
  for (const target of targets) {
    const add = target.addEventListener.bind(target);
    const spy = vi.spyOn(target, "addEventListener").mockImplementation((type, listener, options) => {
      add(type, listener, options);
      cleanups.push(() => target.removeEventListener(type, listener, options));
    });
    cleanups.push(() => spy.mockRestore());
  }
  new Function(readFileSync(path.join(scriptsDir, name), "utf8"))();
}

afterEach(() => {
  while (cleanups.length) cleanups.pop()!();
  delete (window as { __envMode?: string }).__envMode;
});

function press(init: KeyboardEventInit, target: EventTarget = document.body) {
  const later = vi.fn();
  window.addEventListener("keydown", later);
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  window.removeEventListener("keydown", later);
  return { cancelled: event.defaultPrevented, passedOn: later.mock.calls.length > 0 };
}

describe("disable-reload and disable-zoom", () => {
  it.each([
    [{ key: "r", ctrlKey: true }, true],
    [{ key: "R", metaKey: true, shiftKey: true }, true],
    [{ key: "=", ctrlKey: true }, true],
    [{ key: "-", metaKey: true }, true],
    [{ key: "0", ctrlKey: true }, true],
    [{ key: "r" }, false],
    [{ key: "a", ctrlKey: true }, false],
  ])("%j cancelled: %s", (init, cancelled) => {
    runScript("disable-reload.js");
    runScript("disable-zoom.js");
    expect(press(init)).toEqual({ cancelled, passedOn: !cancelled });
  });

  it("cancels a wheel turn with Control held and leaves a plain one alone", () => {
    runScript("disable-zoom.js");
    const zoom = new WheelEvent("wheel", { ctrlKey: true, cancelable: true, bubbles: true });
    const scroll = new WheelEvent("wheel", { cancelable: true, bubbles: true });
    document.body.dispatchEvent(zoom);
    document.body.dispatchEvent(scroll);
    expect([zoom.defaultPrevented, scroll.defaultPrevented]).toEqual([true, false]);
  });
});

describe("disable-context-menu", () => {
  it.each([
    ["production", true],
    ["development", false],
  ])("in %s mode cancels the menu and selection: %s", (mode, cancelled) => {
    (window as { __envMode?: string }).__envMode = mode;
    runScript("disable-context-menu.js");
    const menu = new MouseEvent("contextmenu", { cancelable: true, bubbles: true });
    const select = new Event("selectstart", { cancelable: true, bubbles: true });
    document.body.dispatchEvent(menu);
    document.body.dispatchEvent(select);
    expect([menu.defaultPrevented, select.defaultPrevented]).toEqual([cancelled, cancelled]);
  });
});

describe("accessibility-only-when-focused", () => {
  it("hides outlines once the pointer moves and shows them again from the second key release", () => {
    runScript("accessibility-only-when-focused.js");
    const sheet = document.head.lastElementChild as HTMLStyleElement;
    expect(typeof (window as { unfocus?: unknown }).unfocus).toBe("function");
    expect(sheet.textContent).toBe("");
    document.body.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    expect(sheet.textContent).toContain("outline:none");
    document.dispatchEvent(new KeyboardEvent("keyup"));
    expect(sheet.textContent).not.toBe("");
    document.dispatchEvent(new KeyboardEvent("keyup"));
    expect(sheet.textContent).toBe("");
    sheet.remove();
  });
});
