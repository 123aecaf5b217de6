import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

async function freshTheme(stored?: string) {
  if (stored !== undefined) localStorage.setItem("theme", stored);
  vi.resetModules();
  return import("./theme");
}

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));
const isDark = () => document.documentElement.classList.contains("dark");

describe("theme", () => {
  it("removes a foreign stored value and starts light; a toggle stores dark", async () => {
    const t = await freshTheme("blue");
    expect(localStorage.getItem("theme")).toBeNull();
    const { result } = renderHook(() => t.useTheme());
    expect(result.current.theme).toBe("light");
    expect(isDark()).toBe(false);
    act(() => result.current.toggleTheme());
    await flush();
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(isDark()).toBe(true);
  });

  it("applies a stored dark theme on the first render and stores dark again after two toggles", async () => {
    const t = await freshTheme("dark");
    const { result } = renderHook(() => t.useTheme());
    expect(isDark()).toBe(true);
    act(() => result.current.toggleTheme());
    await flush();
    expect([localStorage.getItem("theme"), isDark()]).toEqual(["light", false]);
    act(() => result.current.toggleTheme());
    await flush();
    expect([localStorage.getItem("theme"), isDark()]).toEqual(["dark", true]);
  });

  it("writes nothing while the theme never changes", async () => {
    const t = await freshTheme();
    renderHook(() => t.useTheme());
    await flush();
    expect(localStorage.getItem("theme")).toBeNull();
  });

  it("setTheme sets the value; toggling from anything but dark gives dark", async () => {
    const t = await freshTheme();
    t.setTheme("dark");
    t.toggleTheme();
    expect(t.themeStore.theme).toBe("light");
    t.toggleTheme();
    expect(t.themeStore.theme).toBe("dark");
  });
});
