import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { VideoConfig } from "../../stores/videoJobs";
import { createDropHandler, qualityCaption, resizeKeepingAspect, savingsPercent, savingsText, shortFileName } from "./logic";
import { appendStep, settleEditorState } from "./transforms";

describe("drops on the window", () => {
  let onFile: ReturnType<typeof vi.fn>;
  let onInvalid: ReturnType<typeof vi.fn>;
  let handler: ReturnType<typeof createDropHandler>;
  beforeEach(() => {
    vi.useFakeTimers();
    onFile = vi.fn();
    onInvalid = vi.fn();
    handler = createDropHandler({ onFile, onInvalid });
  });
  afterEach(() => {
    handler.dispose();
    vi.useRealTimers();
  });

  it.each([
    ["/v/clip.MKV", true],
    ["/v/a.b.webm", true],
    ["/v/notes.txt", false],
    ["/v/no-dot", false],
  ])("%s is taken as a video: %s", (path, taken) => {
    handler.drop({ paths: [path, "/v/other.mp4"] });
    expect(onFile.mock.calls).toEqual(taken ? [[path]] : []);
    expect(onInvalid).toHaveBeenCalledTimes(taken ? 0 : 1);
  });

  it("takes a second drop only 1000 ms after a handled one", () => {
    handler.drop({ paths: ["/v/a.mp4"] });
    vi.advanceTimersByTime(500);
    handler.drop({ paths: ["/v/b.mp4"] });
    vi.advanceTimersByTime(500);
    handler.drop({ paths: ["/v/c.mp4"] });
    expect(onFile.mock.calls).toEqual([["/v/a.mp4"], ["/v/c.mp4"]]);
  });

  it.each([[{}], [{ paths: [] }], [null]])("a drop of %j does nothing", (payload) => {
    handler.drop(payload);
    expect(onFile).not.toHaveBeenCalled();
    expect(onInvalid).not.toHaveBeenCalled();
  });
});

describe("typed dimensions", () => {
  it.each([
    [{ width: 1920, height: 1080 }, "width", 1280, [1280, 720]],
    [{ width: 1920, height: 1080 }, "height", 721, [1282, 721]],
    [{ width: 1000, height: 500 }, "width", 500, [500, 250]],
    [{ width: 3, height: 2 }, "width", 1, [1, 1]],
    [{ width: 1920, height: 1080 }, "width", 0, null],
    [{ width: 1920, height: 1080 }, "height", -5, null],
    [{ width: 1920, height: 1080 }, "width", Number.NaN, null],
    [{ width: 0, height: 0 }, "width", 640, null],
    [null, "width", 640, null],
  ] as const)("base %j, %s %s gives %j", (base, side, value, expected) => {
    expect(resizeKeepingAspect(base, side, value)).toEqual(expected);
  });
});

describe("texts", () => {
  it("cuts a long name to its first 20 and last 10 characters", () => {
    const name = `${"a".repeat(20)}${"m".repeat(30)}${"z".repeat(6)}.mp4`;
    expect(name).toHaveLength(60);
    expect(shortFileName(name)).toBe(`${"a".repeat(20)}...zzzzzz.mp4`);
    expect(shortFileName("x".repeat(50))).toBe("x".repeat(50));
  });

  it.each([
    [1000, 400, "60%"],
    [1000, 875, "12.50%"],
  ])("%s bytes to %s saves %s", (source, output, text) => {
    expect(savingsText(savingsPercent(source, output))).toBe(text);
  });

  it.each([
    [1000, 1000, 0],
    [1000, 1500, -50],
    [null, 500, 0],
    [0, 500, 0],
  ])("no savings box for %s to %s (%s)", (source, output, p) => {
    expect(savingsPercent(source, output)).toBe(p);
  });

  it.each([
    [0, "Low"],
    [49, "Low"],
    [50, "Medium"],
    [99, "Medium"],
    [100, "High"],
  ])("quality %s reads %s", (value, caption) => {
    expect(qualityCaption(value)).toBe(caption);
  });
});

describe("transform history", () => {
  const config = (): VideoConfig => ({
    convertToExtension: "mp4",
    presetName: "ironclad",
    shouldDisableCompression: false,
    shouldMuteVideo: false,
    preferredEncoder: "auto",
    quality: 50,
    shouldEnableQuality: false,
  });
  const editorState = (crop: { top: number; left: number; width: number; height: number }, rotate = 0) => ({
    crop,
    rotate,
    flip: { horizontal: false, vertical: false },
  });
  const whole = { top: 0, left: 0, width: 320, height: 180 };

  it("records crop, rotate, crop, flip as the edits settle, and no crop when the rectangle stayed", () => {
    const c = config();
    settleEditorState(c, editorState(whole), "blob:1");
    appendStep(c, { type: "rotate", value: -90 });
    settleEditorState(c, editorState({ top: 0, left: 0, width: 180, height: 180 }, -90), "blob:2");
    appendStep(c, { type: "flip", value: { horizontal: true, vertical: false } });
    settleEditorState(c, editorState({ top: 0, left: 0, width: 180, height: 180 }, -90), "blob:3");
    expect(c.transformVideoConfig?.transformsHistory.map((s) => s.type)).toEqual(["crop", "rotate", "crop", "flip"]);
    expect(c.transformVideoConfig?.previewUrl).toBe("blob:3");
    expect(c.transformVideoConfig?.transforms.rotate).toBe(-90);
  });

  it("a step before the first layout creates a placeholder that the first settle replaces with a crop", () => {
    const c = config();
    appendStep(c, { type: "rotate", value: -90 });
    appendStep(c, { type: "rotate", value: -90 });
    expect(c.transformVideoConfig?.transforms.crop).toEqual({ width: 0, height: 0, top: 0, left: 0 });
    expect(c.transformVideoConfig?.previewUrl).toBeUndefined();
    settleEditorState(c, editorState(whole), "blob:1");
    expect(c.transformVideoConfig?.transformsHistory).toEqual([
      { type: "rotate", value: -90 },
      { type: "rotate", value: -90 },
      { type: "crop", value: whole },
    ]);
  });
});
