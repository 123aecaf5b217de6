import { describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fake-bridge";
import { emitEventTo, listDirectory, listenEvent, showOpenDialog, showSaveDialog, toLocalFileUrl } from "./bridge";
import {
  compressImage,
  compressVideo,
  createDirectory,
  deleteCache,
  deleteFile,
  generateVideoThumbnail,
  getAvailableVideoEncoders,
  getFileMetadata,
  getVideoInfo,
  moveFile,
  parseDurationToMs,
  showItemInFileManager,
  VideoFilePicker,
} from "./client";

describe("parseDurationToMs", () => {
  it.each([
    ["00:01:05.50", 65_500],
    ["01:00:00.00", 3_600_000],
    ["00:00:01.123456", 1123.456],
    ["00:00:10.5:99", 10_500],
    [" 00: 02:03abc", 123_000],
    ["-01:00:00.00", -3_600_000],
    ["N/A", 0],
    ["12:34", 0],
    ["", 0],
    [undefined, 0],
    [null, 0],
  ])("%j is %d ms", (text, expected) => {
    expect(parseDurationToMs(text as string | undefined)).toBeCloseTo(expected, 6);
  });
});

describe("client functions send exactly the given keys", () => {
  it.each([
    ["compressVideo with only a path", () => compressVideo({ videoPath: "/v.mov" }), "compress_video",
      { videoPath: "/v.mov", convertToExtension: "mp4", shouldMuteVideo: false, quality: 101 }],
    ["compressVideo rounds dimensions halves upward", () => compressVideo({ videoPath: "/v", dimensions: [1279.5, 719.4] }),
      "compress_video", { videoPath: "/v", convertToExtension: "mp4", shouldMuteVideo: false, quality: 101, dimensions: [1280, 719] }],
    ["compressVideo keeps quality 0 and a null preset",
      () => compressVideo({ videoPath: "/v", quality: 0, presetName: null, convertToExtension: null }), "compress_video",
      { videoPath: "/v", convertToExtension: "mp4", presetName: null, shouldMuteVideo: false, quality: 0 }],
    ["compressVideo with every key",
      () => compressVideo({ videoPath: "/v", convertToExtension: "webm", presetName: "thunderbolt", videoId: "id1",
        preferredEncoder: "cpu", shouldMuteVideo: true, quality: 40, fps: "30", dimensions: [640, 360],
        transformsHistory: [{ type: "rotate", value: 90 }] }),
      "compress_video",
      { videoPath: "/v", convertToExtension: "webm", presetName: "thunderbolt", videoId: "id1", preferredEncoder: "cpu",
        shouldMuteVideo: true, quality: 40, fps: "30", dimensions: [640, 360], transformsHistory: [{ type: "rotate", value: 90 }] }],
    ["compressImage leaves out what is not given", () => compressImage({ imagePath: "/i.png", quality: 80 }), "compress_image",
      { imagePath: "/i.png", quality: 80 }],
    ["compressImage rounds dimensions", () => compressImage({ imagePath: "/i", dimensions: [10.5, 2.49] }), "compress_image",
      { imagePath: "/i", dimensions: [11, 2] }],
    ["getVideoInfo", () => getVideoInfo("/v"), "get_video_info", { videoPath: "/v" }],
    ["generateVideoThumbnail", () => generateVideoThumbnail("/v"), "generate_video_thumbnail", { videoPath: "/v" }],
    ["getAvailableVideoEncoders", () => getAvailableVideoEncoders(), "get_available_video_encoders", {}],
    ["getFileMetadata", () => getFileMetadata("/f"), "get_file_metadata", { filePath: "/f" }],
    ["moveFile", () => moveFile("/a", "/b"), "move_file", { from: "/a", to: "/b" }],
    ["deleteFile", () => deleteFile("/a"), "delete_file", { path: "/a" }],
    ["showItemInFileManager", () => showItemInFileManager("/a"), "show_item_in_file_manager", { path: "/a" }],
    ["deleteCache", () => deleteCache(), "delete_cache", {}],
    ["createDirectory", () => createDirectory("/d"), "create_directory", { path: "/d" }],
  ] as const)("%s", async (_name, call, cmd, expected) => {
    const fake = installFakeBridge();
    await call();
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].cmd).toBe(cmd);
    // toStrictEqual: an undefined-valued key would be a key sent
    expect(fake.calls[0].args).toStrictEqual(expected);
    expect(Object.keys(fake.calls[0].args as object)).toEqual(Object.keys(expected));
  });

  it("rejects with the back end's text unchanged", async () => {
    installFakeBridge({ compress_video: () => Promise.reject("CANCELLED") });
    await expect(compressVideo({ videoPath: "/v" })).rejects.toBe("CANCELLED");
  });

  it("rejects every call when the page runs without the shell", async () => {
    await expect(deleteCache()).rejects.toMatch(/not available/);
  });
});

describe("bridge operations", () => {
  it("listens on any window by default and on one label when given; unsubscribing ends that one only", async () => {
    const fake = installFakeBridge();
    const heardAny = vi.fn();
    const heardMain = vi.fn();
    const stopAny = await listenEvent("VideoCompressionProgress", heardAny);
    await listenEvent("VideoCompressionProgress", heardMain, "main");
    const [anyArgs, mainArgs] = fake.argsOf("plugin:event|listen") as Record<string, unknown>[];
    expect(anyArgs.target).toEqual({ kind: "Any" });
    expect(mainArgs.target).toEqual({ kind: "AnyLabel", label: "main" });

    fake.emit("VideoCompressionProgress", { videoId: "a", currentDuration: "00:00:01.00" });
    expect(heardAny).toHaveBeenCalledWith(expect.objectContaining({ payload: { videoId: "a", currentDuration: "00:00:01.00" } }));

    await stopAny();
    expect(fake.argsOf("plugin:event|unlisten")).toEqual([{ event: "VideoCompressionProgress", eventId: 1 }]);
    fake.emit("VideoCompressionProgress", { videoId: "b" });
    expect(heardAny).toHaveBeenCalledTimes(1);
    expect(heardMain).toHaveBeenCalledTimes(2);
  });

  it("sends the platform commands with their argument shapes", async () => {
    const fake = installFakeBridge({ "plugin:dialog|open": "/picked.mp4", "plugin:dialog|save": null, "plugin:fs|read_dir": [] });
    await emitEventTo("main", "CancelInProgressCompression", { videoId: "x" });
    expect(await showOpenDialog({ directory: true, multiple: false, title: "t" })).toBe("/picked.mp4");
    expect(await showSaveDialog({ title: "s", defaultPath: "/a.mp4" })).toBeNull();
    await listDirectory("/dir");
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["plugin:event|emit_to", { target: { kind: "AnyLabel", label: "main" }, event: "CancelInProgressCompression", payload: { videoId: "x" } }],
      ["plugin:dialog|open", { options: { directory: true, multiple: false, title: "t" } }],
      ["plugin:dialog|save", { options: { title: "s", defaultPath: "/a.mp4" } }],
      ["plugin:fs|read_dir", { path: "/dir" }],
    ]);
    expect(toLocalFileUrl("/a b.png")).toBe("asset://localhost/%2Fa%20b.png");
  });
});

describe("VideoFilePicker", () => {
  it("offers the video types and hands over the chosen path", async () => {
    const fake = installFakeBridge({ "plugin:dialog|open": "/clips/a.mkv" });
    const success = vi.fn();
    const error = vi.fn();
    await VideoFilePicker({ success, error }).onClick();
    expect(fake.argsOf("plugin:dialog|open")).toEqual([
      { options: { directory: false, multiple: false, title: "Select video to compress",
        filters: [{ name: "video", extensions: ["mp4", "mov", "mkv", "webm", "avi"] }] } },
    ]);
    expect(success).toHaveBeenCalledWith({ filePath: "/clips/a.mkv" });
    expect(error).not.toHaveBeenCalled();
  });

  it("reports a cancelled dialog to the error callback only", async () => {
    installFakeBridge({ "plugin:dialog|open": null });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const success = vi.fn();
    const error = vi.fn();
    await VideoFilePicker({ success, error }).onClick();
    expect(success).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith({ message: "File selection config is invalid." });
    expect(warn).toHaveBeenCalledWith("File selection config is invalid.");
  });

  it.each([
    ["a plain text", "dialog refused", "Could not select video."],
    ["an error object", new Error("broken portal"), "broken portal"],
  ])("a dialog that fails with %s never throws", async (_kind, failure, message) => {
    installFakeBridge({ "plugin:dialog|open": () => Promise.reject(failure) });
    const error = vi.fn();
    await expect(VideoFilePicker({ error }).onClick()).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith({ message, data: failure });
    // no callbacks at all is fine too
    await expect(VideoFilePicker().onClick()).resolves.toBeUndefined();
  });
});
