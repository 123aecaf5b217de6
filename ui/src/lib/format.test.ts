import { describe, expect, it } from "vitest";
import { formatBytes } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, ""],
    [undefined, ""],
    [0.5, "0.5 B"],
    [1, "1 B"],
    [999, "999 B"],
    [1000, "1 kB"],
    [1536, "1.54 kB"],
    [1234567, "1.23 MB"],
    // the unit is chosen before rounding
    [999999, "1000 kB"],
    [1000000, "1 MB"],
    [-1500, "-1.5 kB"],
    [1e24, "1 YB"],
    // past the largest unit the number grows, written without exponent
    [1.5e27, "1500 YB"],
    [1.23e30, "1230000 YB"],
  ])("%s gives %j", (input, expected) => {
    expect(formatBytes(input)).toBe(expected);
  });
});
