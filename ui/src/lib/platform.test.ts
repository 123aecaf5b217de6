import { describe, expect, it } from "vitest";
import { detectPlatform } from "./platform";

describe("detectPlatform", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", { isLinux: true, isMacOS: false, isWindows: false }],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", { isLinux: false, isMacOS: true, isWindows: false }],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", { isLinux: false, isMacOS: false, isWindows: true }],
    ["", {}],
  ])("%j", (ua, expected) => {
    expect(detectPlatform(ua)).toEqual(expected);
  });
});
