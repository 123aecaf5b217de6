import { snapshot } from "valtio";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../test/fake-bridge";
import { statsStore } from "./stats";
import {
  abandonRunningJob,
  compressionArgs,
  displayNameFor,
  intakeVideo,
  progressPercent,
  reloadVideoJobStoreForTests,
  startCompression,
  takeSnapshot,
  timeTravel,
  videoJobStore,
  type VideoJobState,
} from "./videoJobs";

const toasts = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: toasts }));

const video = "/videos/Holiday.MOV";
const metadata = (over: Record<string, unknown> = {}) => ({
  path: video,
  fileName: "Holiday.MOV",
  mimeType: "video/quicktime",
  extension: "MOV",
  size: 5000,
  ...over,
});
const info = { duration: "00:00:10.00", dimensions: [1920, 1080], fps: 29.97 };
const thumbnail = { id: "thumb-id", fileName: "thumb-id.jpg", filePath: "/assets/thumb-id.jpg" };

function backEnd(replies: Record<string, unknown> = {}) {
  return installFakeBridge({
    get_file_metadata: (a: { filePath: string }) =>
      a.filePath === video ? metadata() : { path: a.filePath, fileName: "out.mp4", mimeType: "video/mp4", extension: "mp4", size: 2000 },
    get_video_info: info,
    generate_video_thumbnail: thumbnail,
    compress_video: {
      fileName: "thumb-id.mp4",
      filePath: "/assets/thumb-id.mp4",
      actualEncoder: "libx264",
      actualEncoderLabel: "CPU (libx264)",
      didFallbackToCpu: false,
    },
    ...replies,
  });
}

const state = () => videoJobStore.state;
const reject = (value: unknown) => () => {
  throw value;
};

beforeEach(() => {
  Object.values(toasts).forEach((f) => f.mockReset());
  statsStore.recentActivities = [];
  statsStore.totalSavedBytes = 0;
  statsStore.filesProcessed = 0;
  reloadVideoJobStoreForTests();
});

describe("intake", () => {
  it("takes in a video with its info, thumbnail and own container as output format", async () => {
    localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ outputFormat: "webm" }));
    reloadVideoJobStoreForTests();
    backEnd();
    await intakeVideo(video);
    expect(state()).toMatchObject({
      isFileSelected: true,
      isThumbnailGenerating: false,
      id: "thumb-id",
      pathRaw: video,
      fileName: "Holiday.MOV",
      extension: "mov",
      sizeInBytes: 5000,
      size: "5 kB",
      videDurationRaw: "00:00:10.00",
      videoDurationMilliseconds: 10_000,
      dimensions: { width: 1920, height: 1080 },
      fps: 30,
      thumbnailPathRaw: "/assets/thumb-id.jpg",
    });
    expect(state().config.convertToExtension).toBe("mov");
  });

  it.each([
    ["exactly the minimum size", 1000, false],
    ["one byte more", 1001, true],
  ])("a file of %s is taken in: %s", async (_, size, taken) => {
    backEnd({ get_file_metadata: metadata({ size }) });
    await intakeVideo(video);
    expect(state().isFileSelected).toBe(taken);
    if (!taken) expect(toasts.error).toHaveBeenCalledWith("Invalid file.");
  });

  it.each([
    ["no duration", { duration: "N/A", dimensions: [1920, 1080], fps: 0 }],
    ["no dimensions", { duration: "00:00:10.00", dimensions: null, fps: 0 }],
  ])("takes in a clip whose probe gives %s, without it", async (_, probe) => {
    backEnd({ get_video_info: probe });
    await intakeVideo(video);
    expect(state().isFileSelected).toBe(true);
    expect(state().videDurationRaw).toBe(probe.dimensions ? null : "00:00:10.00");
    expect(state().dimensions).toEqual(probe.dimensions ? { width: 1920, height: 1080 } : undefined);
    expect(state().fps).toBeUndefined();
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it("refuses a file whose probe finds neither a size nor a duration", async () => {
    const bridge = backEnd({ get_video_info: { duration: null, dimensions: null, fps: null } });
    await intakeVideo(video);
    expect(state().isFileSelected).toBe(false);
    expect(toasts.error).toHaveBeenCalledWith("File seems to be corrupted.");
    expect(bridge.argsOf("generate_video_thumbnail")).toEqual([]);
  });

  it.each([
    ["clip.m4v", "m4v"],
    ["CLIP.MTS", "MTS"],
    ["noext", ""],
  ])("keeps the default output format for %s, whose container is not offered", async (fileName, extension) => {
    localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ outputFormat: "mkv" }));
    reloadVideoJobStoreForTests();
    backEnd({ get_file_metadata: metadata({ fileName, extension }) });
    await intakeVideo(video);
    expect(state().isFileSelected).toBe(true);
    expect(state().config.convertToExtension).toBe("mkv");
  });

  it.each([
    ["the metadata call", { get_file_metadata: reject("no such file") }],
    ["the probe", { get_video_info: reject("probe failed") }],
    ["the thumbnail", { generate_video_thumbnail: reject("thumbnail failed") }],
  ])("a failure of %s resets the job and says the file seems corrupted", async (_, replies) => {
    backEnd(replies);
    await intakeVideo(video);
    expect(state().isFileSelected).toBe(false);
    expect(state().isThumbnailGenerating).toBe(false);
    expect(toasts.error).toHaveBeenCalledWith("File seems to be corrupted.");
  });

  it("ignores an empty path and any path while a compression runs", async () => {
    const bridge = backEnd();
    await intakeVideo("");
    expect(toasts.error).toHaveBeenCalledWith("Invalid file selected.");
    state().isCompressing = true;
    await intakeVideo(video);
    expect(bridge.calls).toEqual([]);
  });
});

describe("snapshots", () => {
  it("restores a deep copy and ignores unknown names", () => {
    state().fileName = "a.mp4";
    state().config.quality = 10;
    takeSnapshot("beforeCompressionStarted");
    takeSnapshot("elsewhere");
    state().config.quality = 90;
    timeTravel("elsewhere");
    expect(state().config.quality).toBe(90);
    timeTravel("beforeCompressionStarted");
    expect(state().config.quality).toBe(10);
    state().config.quality = 20;
    timeTravel("beforeCompressionStarted");
    expect(state().config.quality).toBe(10);
  });
});

describe("compression arguments", () => {
  const base = () => {
    const s = structuredClone(snapshot(videoJobStore).state) as VideoJobState;
    s.pathRaw = video;
    s.id = "job";
    return s;
  };
  const cases: [string, (s: VideoJobState) => void, Record<string, unknown>][] = [
    ["quality off sends none", (s) => (s.config.shouldEnableQuality = false), { quality: undefined }],
    ["quality on at 0 sends 0", (s) => Object.assign(s.config, { shouldEnableQuality: true, quality: 0 }), { quality: 0 }],
    ["compress off sends no preset", (s) => (s.config.shouldDisableCompression = true), { presetName: null }],
    ["FPS on without a choice sends none", (s) => (s.config.shouldEnableCustomFPS = true), { fps: undefined }],
    ["FPS 30 is sent as text", (s) => Object.assign(s.config, { shouldEnableCustomFPS: true, customFPS: 30 }), { fps: "30" }],
    ["dimensions only when enabled", (s) => (s.config.customDimensions = [640, 360]), { dimensions: undefined }],
    [
      "enabled dimensions",
      (s) => Object.assign(s.config, { shouldEnableCustomDimensions: true, customDimensions: [640, 360] }),
      { dimensions: [640, 360] },
    ],
    ["transform on without edits sends an empty history", (s) => (s.config.shouldTransformVideo = true), { transformsHistory: [] }],
  ];
  it.each(cases)("%s", (_, change, expected) => {
    const s = base();
    change(s);
    const args = compressionArgs(s) as unknown as Record<string, unknown>;
    for (const [key, value] of Object.entries(expected)) {
      if (value === undefined) expect(args).not.toHaveProperty(key);
      else expect(args[key]).toEqual(value);
    }
  });

  it("reaches the back end with quality 101 when quality is off", async () => {
    const bridge = backEnd();
    await intakeVideo(video);
    await startCompression();
    expect(bridge.argsOf("compress_video")[0]).toMatchObject({ videoPath: video, videoId: "thumb-id", quality: 101 });
  });
});

describe("start of a compression", () => {
  it("shows the result under the source's name with the output's extension and completes the history", async () => {
    backEnd();
    await intakeVideo(video);
    await startCompression();
    expect(state().isCompressing).toBe(false);
    expect(state().isCompressionSuccessful).toBe(true);
    expect(state().compressedVideo).toMatchObject({ fileNameToDisplay: "Holiday.mp4", sizeInBytes: 2000, size: "2 kB" });
    expect(statsStore.recentActivities[0]).toMatchObject({ id: "thumb-id", status: "completed", savedBytes: 3000 });
  });

  it("warns when the encoder fell back to the CPU", async () => {
    backEnd({
      compress_video: { fileName: "x", filePath: "/assets/x.mp4", actualEncoder: "libx264", actualEncoderLabel: "CPU", didFallbackToCpu: true },
    });
    await intakeVideo(video);
    await startCompression();
    expect(toasts.error).toHaveBeenCalledWith("Selected GPU encoder was unavailable. Compression continued on CPU.");
    expect(state().isCompressionSuccessful).toBe(true);
  });

  it("after a failure returns to the settings from before the start and marks the history not completed", async () => {
    backEnd({ compress_video: reject("ffmpeg exited with 1") });
    await intakeVideo(video);
    state().config.shouldTransformVideo = true;
    state().config.quality = 33;
    await startCompression();
    expect(toasts.error).toHaveBeenCalledWith("Something went wrong during compression.");
    expect(state()).toMatchObject({ isCompressing: false, isCompressionSuccessful: false, isFileSelected: true });
    expect(state().config).toMatchObject({ shouldTransformVideo: true, quality: 33 });
    expect(statsStore.recentActivities[0]).toMatchObject({ id: "thumb-id", status: "failed" });
    expect([statsStore.filesProcessed, statsStore.totalSavedBytes]).toEqual([0, 0]);
  });

  it("says nothing when the job was cancelled", async () => {
    backEnd({ compress_video: reject("CANCELLED") });
    await intakeVideo(video);
    await startCompression();
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it("shows the progress full when the job succeeds, before the result, whatever comes late", async () => {
    backEnd();
    await intakeVideo(video);
    const run = startCompression();
    await vi.waitFor(() => expect(state().compressionProgress).toBe(100));
    expect(state()).toMatchObject({ isCompressing: true, isCompressionSuccessful: false });
    // A late progress event does not take the ring back, and a cancel now keeps the result.
    expect(progressPercent("00:00:08.700000", state().videoDurationMilliseconds)).toBeNull();
    expect(abandonRunningJob()).toBe(false);
    await run;
    expect(state()).toMatchObject({ isCompressing: false, isCompressionSuccessful: true, compressionProgress: 100 });
    expect(progressPercent("00:00:05.000000", 10_000)).toBe(50);
  });

  it("refuses a second start while one runs", async () => {
    const bridge = backEnd();
    await intakeVideo(video);
    state().isCompressing = true;
    await startCompression();
    expect(bridge.argsOf("compress_video")).toEqual([]);
  });
});

describe("progress and names", () => {
  it.each([
    ["00:00:05.000000", 10_000, 50],
    ["00:00:10.000000", 10_000, 100],
    ["00:00:10.500000", 10_000, null],
    ["00:00:00.000000", 10_000, null],
    ["N/A", 10_000, null],
    ["00:00:05.000000", null, null],
  ])("position %s of %s ms gives %s", (position, duration, expected) => {
    expect(progressPercent(position, duration)).toBe(expected);
  });

  it.each([
    ["Holiday.MOV", "mov", "mp4", "Holiday.mp4"],
    ["a.b.mov", "mov", "webm", "a.b.webm"],
    ["noext", null, "mp4", "noex.mp4"],
  ])("%s to %s shows %s", (name, ext, out, expected) => {
    expect(displayNameFor(name, ext, out)).toBe(expected);
  });
});
