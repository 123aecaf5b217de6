import { describe, expect, it } from "vitest";
import { compressionTemplates } from "../features/settings/templates";
import { loadDefaults, saveDefaults } from "./defaults";

const key = "kestrel_compress_defaults";
const builtIn = {
  presetName: "ironclad",
  quality: 50,
  outputFormat: "mp4",
  shouldMuteVideo: false,
  preferredEncoder: "auto",
  shouldEnableQuality: false,
  conflictPolicy: "rename",
};

describe("loadDefaults", () => {
  it.each([
    ["nothing stored", null, builtIn],
    ["only a quality of 80", '{"quality":80}', { ...builtIn, quality: 80 }],
    ["text that does not parse", "{oops", builtIn],
    ["JSON that is not an object", "[1,2]", builtIn],
    ["a key of its own", '{"extra":1,"presetName":"thunderbolt"}', { ...builtIn, presetName: "thunderbolt", extra: 1 }],
  ])("with %s", (_n, stored, expected) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(loadDefaults()).toStrictEqual(expected);
  });

  it("hands out a copy each time", () => {
    loadDefaults().quality = 1;
    expect(loadDefaults().quality).toBe(50);
  });
});

describe("saveDefaults", () => {
  it("puts the patch over what is stored now and writes the keys in order, extra keys last", () => {
    localStorage.setItem(key, '{"extra":true,"quality":70}');
    expect(saveDefaults({ presetName: "thunderbolt" })).toStrictEqual({ ...builtIn, quality: 70, presetName: "thunderbolt", extra: true });
    saveDefaults({ shouldMuteVideo: true });
    expect(localStorage.getItem(key)).toBe(
      '{"presetName":"thunderbolt","quality":70,"outputFormat":"mp4","shouldMuteVideo":true,"preferredEncoder":"auto","shouldEnableQuality":false,"conflictPolicy":"rename","extra":true}',
    );
  });

  it("replaces unreadable stored text with a whole valid object", () => {
    localStorage.setItem(key, "{oops");
    saveDefaults({ quality: 10 });
    expect(JSON.parse(localStorage.getItem(key)!)).toStrictEqual({ ...builtIn, quality: 10 });
  });

  it("a template press resets mute and encoder to the built-in values", () => {
    saveDefaults({ preferredEncoder: "cpu", shouldMuteVideo: true, conflictPolicy: "skip" });
    const email = compressionTemplates.find((t) => t.name === "Email")!;
    saveDefaults({ ...email.values });
    expect(loadDefaults()).toStrictEqual({
      ...builtIn, presetName: "ironclad", quality: 28, outputFormat: "mp4", shouldEnableQuality: true,
    });
  });
});
