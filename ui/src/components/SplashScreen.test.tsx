import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { SplashScreen } from "./SplashScreen";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it("counts to 100 in 2 % steps, holds there for the exit delay, then completes once", () => {
  const done = vi.fn();
  render(<SplashScreen onComplete={done} />);
  expect(screen.getByTestId("splash-progress").textContent).toBe("Loading... 0%");
  act(() => vi.advanceTimersByTime(500));
  expect(screen.getByTestId("splash-progress").textContent).toBe("Loading... 50%");
  act(() => vi.advanceTimersByTime(500));
  expect(screen.getByTestId("splash-progress").textContent).toBe("Loading... 100%");
  act(() => vi.advanceTimersByTime(319));
  expect(done).not.toHaveBeenCalled();
  act(() => vi.advanceTimersByTime(1));
  expect(done).toHaveBeenCalledTimes(1);
  act(() => vi.advanceTimersByTime(2000));
  expect(done).toHaveBeenCalledTimes(1);
  expect(screen.getByTestId("splash-progress").textContent).toBe("Loading... 100%");
});

it("shows the version global, or 1.0.0 without it", () => {
  window.__appVersion = "2.3.4";
  const { unmount } = render(<SplashScreen onComplete={() => {}} />);
  expect(screen.getByText("v2.3.4")).toBeTruthy();
  unmount();
  delete window.__appVersion;
  render(<SplashScreen onComplete={() => {}} />);
  expect(screen.getByText("v1.0.0")).toBeTruthy();
});

it("stops ticking when unmounted", () => {
  const done = vi.fn();
  const { unmount } = render(<SplashScreen onComplete={done} />);
  act(() => vi.advanceTimersByTime(1010));
  unmount();
  act(() => vi.advanceTimersByTime(5000));
  expect(done).not.toHaveBeenCalled();
});
