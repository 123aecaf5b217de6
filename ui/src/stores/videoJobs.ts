// The single-video job: the chosen video, its settings and the running or finished compression.
// One store for the whole interface, so a job survives moving between pages.
import { toast } from "sonner";
import { proxy, snapshot } from "valtio";
import { toLocalFileUrl } from "../lib/bridge";
import {
  compressVideo,
  mediaExtensions,
  generateVideoThumbnail,
  getFileMetadata,
  getVideoInfo,
  parseDurationToMs,
  type CompressVideoArgs,
  type TransformStep,
} from "../lib/client";
import { formatBytes } from "../lib/format";
import { loadDefaults } from "./defaults";
import { addActivity, completeActivity, failActivity } from "./stats";

export const minVideoFileBytes = 1000;

export interface CropRect {
  top: number;
  left: number;
  width: number;
  height: number;
}

export interface VideoTransforms {
  crop: CropRect;
  rotate: number;
  flip: { horizontal: boolean; vertical: boolean };
}

export interface TransformVideoConfig {
  transforms: VideoTransforms;
  transformsHistory: TransformStep[];
  previewUrl?: string;
}

export interface VideoConfig {
  convertToExtension: string;
  presetName: string;
  shouldDisableCompression: boolean;
  shouldMuteVideo: boolean;
  preferredEncoder: string;
  quality: number;
  shouldEnableQuality: boolean;
  shouldTransformVideo?: boolean;
  transformVideoConfig?: TransformVideoConfig;
  shouldEnableCustomDimensions?: boolean;
  customDimensions?: [number, number];
  /** The size `customDimensions` were last reset to: a changed base size resets them again. */
  customDimensionsBase?: [number, number];
  shouldEnableCustomFPS?: boolean;
  customFPS?: number;
}

export interface CompressedVideo {
  fileName: string | null;
  fileNameToDisplay: string;
  pathRaw: string | null;
  path: string;
  mimeType: string | null;
  sizeInBytes: number | null;
  size: string;
  extension: string | null;
  actualEncoder: string | null;
  actualEncoderLabel: string | null;
  didFallbackToCpu: boolean;
  isSaving?: boolean;
  isSaved?: boolean;
  savedPath?: string;
}

export interface VideoJobState {
  id: string | null;
  isFileSelected: boolean;
  pathRaw: string | null;
  path: string | null;
  fileName: string | null;
  mimeType: string | null;
  sizeInBytes: number | null;
  size: string | null;
  extension: string | null;
  thumbnailPathRaw: string | null;
  thumbnailPath: string | null;
  isThumbnailGenerating: boolean;
  videoDurationMilliseconds: number | null;
  videDurationRaw: string | null;
  isCompressing: boolean;
  isCompressionSuccessful: boolean;
  compressedVideo: CompressedVideo | null;
  compressionProgress: number;
  config: VideoConfig;
  dimensions?: { width: number; height: number };
  fps?: number;
}

export type SnapshotName = "beforeCompressionStarted";
const snapshotNames: readonly string[] = ["beforeCompressionStarted"];

function initialState(): VideoJobState {
  const defaults = loadDefaults();
  return {
    id: null,
    isFileSelected: false,
    pathRaw: null,
    path: null,
    fileName: null,
    mimeType: null,
    sizeInBytes: null,
    size: null,
    extension: null,
    thumbnailPathRaw: null,
    thumbnailPath: null,
    isThumbnailGenerating: false,
    videoDurationMilliseconds: null,
    videDurationRaw: null,
    isCompressing: false,
    isCompressionSuccessful: false,
    compressedVideo: null,
    compressionProgress: 0,
    config: {
      convertToExtension: defaults.outputFormat,
      presetName: defaults.presetName,
      shouldDisableCompression: false,
      shouldMuteVideo: defaults.shouldMuteVideo,
      preferredEncoder: defaults.preferredEncoder,
      quality: defaults.quality,
      shouldEnableQuality: defaults.shouldEnableQuality,
    },
  };
}

const clone = <T>(value: T): T => structuredClone(value);

// Read once at start: later changes in Settings reach the job at the next start of the interface.
let pristine = initialState();
let pristineSnapshots: Record<SnapshotName, VideoJobState> = { beforeCompressionStarted: clone(pristine) };

export const videoJobStore = proxy({
  state: clone(pristine),
  snapshots: clone(pristineSnapshots),
});

/** Stores a deep copy of the current state under a known snapshot name. */
export function takeSnapshot(name: string): void {
  if (!snapshotNames.includes(name)) return;
  videoJobStore.snapshots[name as SnapshotName] = clone(snapshot(videoJobStore).state) as VideoJobState;
}

/** Puts a deep copy of a known snapshot back as the current state. */
export function timeTravel(name: string): void {
  if (!snapshotNames.includes(name)) return;
  videoJobStore.state = clone(snapshot(videoJobStore).snapshots[name as SnapshotName]) as VideoJobState;
}

/** Drops the video and every setting made for it. */
export function resetProxy(): void {
  videoJobStore.state = clone(pristine);
  videoJobStore.snapshots = clone(pristineSnapshots);
}

/** For tests: reads the defaults again, as a fresh start of the interface would. */
export function reloadVideoJobStoreForTests(): void {
  pristine = initialState();
  pristineSnapshots = { beforeCompressionStarted: clone(pristine) };
  resetProxy();
}

const state = () => videoJobStore.state;

/** Takes in a video picked in the dialog or dropped on the window. */
export async function intakeVideo(path: string): Promise<void> {
  if (state().isCompressing) return;
  if (!path) {
    toast.error("Invalid file selected.");
    return;
  }
  try {
    const [metadata, info] = await Promise.all([getFileMetadata(path), getVideoInfo(path)]);
    if (!metadata || !(metadata.size > minVideoFileBytes)) {
      toast.error("Invalid file.");
      return;
    }
    const dims = info?.dimensions;
    const hasDimensions = Array.isArray(dims) && typeof dims[0] === "number" && typeof dims[1] === "number";
    const ms = parseDurationToMs(info?.duration);
    // The probe found no picture and no length: whatever the name says, this is no video.
    if (!hasDimensions && !(ms > 0)) throw new Error("the probe found neither a size nor a duration");
    const s = state();
    s.isFileSelected = true;
    s.pathRaw = path;
    s.path = toLocalFileUrl(path);
    s.fileName = metadata.fileName;
    s.mimeType = metadata.mimeType;
    s.sizeInBytes = metadata.size;
    s.size = formatBytes(metadata.size ?? 0);
    s.isThumbnailGenerating = true;
    s.extension = metadata.extension ? metadata.extension.toLowerCase() : (metadata.extension ?? null);
    // The output starts in the source's own container when it is one of those offered; any other
    // (m4v, mts...) keeps the default.
    const own = metadata.extension?.toLowerCase();
    if (own && Object.hasOwn(mediaExtensions.video, own)) s.config.convertToExtension = own;

    if (hasDimensions) s.dimensions = { width: dims[0], height: dims[1] };
    if (ms > 0) {
      s.videDurationRaw = info.duration;
      s.videoDurationMilliseconds = ms;
    }
    if (typeof info?.fps === "number" && info.fps !== 0) s.fps = Math.ceil(info.fps);

    const thumbnail = await generateVideoThumbnail(path);
    const t = state();
    t.isThumbnailGenerating = false;
    t.id = thumbnail.id;
    t.thumbnailPathRaw = thumbnail.filePath;
    t.thumbnailPath = toLocalFileUrl(thumbnail.filePath);
  } catch (error) {
    console.error("Could not take in the video", error);
    resetProxy();
    toast.error("File seems to be corrupted.");
  }
}

/** The name the output is offered under: the source's name with the output's extension. */
export function displayNameFor(sourceName: string, sourceExtension: string | null, outputExtension: string | null): string {
  const cut = (sourceExtension ? sourceExtension.length : 0) + 1;
  return `${sourceName.slice(0, Math.max(0, sourceName.length - cut))}.${outputExtension ?? ""}`;
}

/** The argument object of a compression, read from the job at the moment of the start. */
export function compressionArgs(s: VideoJobState): CompressVideoArgs {
  const c = s.config;
  const args: CompressVideoArgs = {
    videoPath: s.pathRaw ?? "",
    convertToExtension: c.convertToExtension ?? "mp4",
    presetName: c.shouldDisableCompression ? null : c.presetName,
    videoId: s.id,
    preferredEncoder: c.preferredEncoder ?? "auto",
    shouldMuteVideo: c.shouldMuteVideo,
  };
  if (c.shouldEnableQuality) args.quality = c.quality;
  if (c.shouldEnableCustomDimensions && c.customDimensions) args.dimensions = c.customDimensions;
  if (c.shouldEnableCustomFPS && c.customFPS != null) args.fps = String(c.customFPS);
  if (c.shouldTransformVideo) args.transformsHistory = c.transformVideoConfig?.transformsHistory ?? [];
  return args;
}

// Controls that write the config only after a pause (the quality slider, the transform editor)
// register how to write what they hold at once: a start sends what the user sees.
type PendingEdit = () => void | Promise<void>;
const pendingEdits = new Set<PendingEdit>();

/** Registers a control's pending write; the returned function removes it. */
export function registerPendingEdit(flush: PendingEdit): () => void {
  pendingEdits.add(flush);
  return () => {
    pendingEdits.delete(flush);
  };
}

/** Writes every pending edit of the controls now. */
export async function flushPendingEdits(): Promise<void> {
  await Promise.all(
    Array.from(pendingEdits, async (flush) => {
      try {
        await flush();
      } catch (error) {
        console.error("Could not write a pending edit", error);
      }
    }),
  );
}

// Each start and each cancel opens a new run; an answer of an older run changes nothing.
let currentRun = 0;
const isCurrent = (run: number) => run === currentRun && state().isCompressing;
// The run whose job has succeeded and whose progress is being shown full before its result.
let finishingRun = -1;

/** How long a succeeded job's progress stays on screen at 100 % before its result: the ring
 * and the bar take half a second to reach a new value. FFmpeg's last position is the start of
 * the last frame (or short of a longer audio track), so the events alone stop short of full. */
export const completionHoldMs = 600;

// The history entry of the running job, when it has one.
let runningHistoryId: string | null = null;

/** Called when the user's cancel has reached the back end: a job still running is abandoned
 * (its late answer is then ignored), its history entry marked as not completed, and true
 * returned; false when the job has already ended, so that its outcome stands. */
export function abandonRunningJob(): boolean {
  if (!state().isCompressing || finishingRun === currentRun) return false;
  currentRun += 1;
  if (runningHistoryId !== null) failActivity(runningHistoryId);
  runningHistoryId = null;
  return true;
}

let starting = false;

/** "Start Compression": runs one job to its end; a cancel has already restored the state. */
export async function startCompression(): Promise<void> {
  if (state().isCompressing || starting) return;
  starting = true;
  try {
    await flushPendingEdits();
  } finally {
    starting = false;
  }
  if (state().isCompressing) return;
  const run = ++currentRun;
  takeSnapshot("beforeCompressionStarted");
  const s = state();
  s.isCompressing = true;
  s.compressionProgress = 0;
  const historyId = s.id ?? `single-${Date.now()}`;
  const sourceSize = s.sizeInBytes;
  runningHistoryId = null;
  if (s.fileName && s.sizeInBytes != null) {
    runningHistoryId = historyId;
    addActivity({
      id: historyId,
      fileName: s.fileName,
      originalSize: s.sizeInBytes,
      compressedSize: null,
      status: "processing",
      timestamp: Date.now(),
      savedBytes: 0,
    });
  }
  const previewUrl = s.config.transformVideoConfig?.previewUrl;
  if (s.config.shouldTransformVideo && previewUrl) s.thumbnailPath = previewUrl;
  const args = compressionArgs(snapshot(videoJobStore).state as VideoJobState);
  const source = { fileName: s.fileName, extension: s.extension };

  try {
    const result = await compressVideo(args);
    if (!result) throw new Error("no result");
    const metadata = await getFileMetadata(result.filePath);
    if (!metadata) throw new Error("no metadata");
    // A cancel or a new video while this job ran: its answer no longer belongs to the page.
    if (!isCurrent(run)) return;
    if (state().videoDurationMilliseconds) {
      finishingRun = run;
      state().compressionProgress = 100;
      await new Promise((resolve) => setTimeout(resolve, completionHoldMs));
      if (!isCurrent(run)) return;
    }
    const t = state();
    t.isCompressing = false;
    t.isCompressionSuccessful = true;
    t.compressedVideo = {
      fileName: metadata.fileName,
      fileNameToDisplay: displayNameFor(source.fileName ?? "", source.extension, metadata.extension),
      pathRaw: metadata.path,
      path: toLocalFileUrl(metadata.path ?? ""),
      mimeType: metadata.mimeType,
      sizeInBytes: metadata.size,
      size: formatBytes(metadata.size ?? 0),
      extension: metadata.extension,
      actualEncoder: result.actualEncoder,
      actualEncoderLabel: result.actualEncoderLabel,
      didFallbackToCpu: result.didFallbackToCpu,
    };
    if (result.didFallbackToCpu) toast.error("Selected GPU encoder was unavailable. Compression continued on CPU.");
    runningHistoryId = null;
    if (sourceSize != null && typeof metadata.size === "number") completeActivity(historyId, sourceSize, metadata.size);
  } catch (error) {
    // A cancel marks the history when it reaches the back end (abandonRunningJob); the answer
    // of an abandoned run must not touch a newer entry of the same video.
    if (error === "CANCELLED") return;
    console.error("Compression failed", error);
    if (!isCurrent(run)) return;
    if (runningHistoryId !== null) failActivity(runningHistoryId);
    runningHistoryId = null;
    toast.error("Something went wrong during compression.");
    timeTravel("beforeCompressionStarted");
  }
}

/** A progress position of the running job as a percentage; null leaves the display as it is,
 * as it does for late events of a job that has succeeded and shows full. */
export function progressPercent(currentDuration: string | undefined, durationMs: number | null): number | null {
  if (!durationMs || durationMs <= 0) return null;
  if (finishingRun === currentRun && state().isCompressing) return null;
  const v = parseDurationToMs(currentDuration);
  if (!(v > 0) || v > durationMs) return null;
  return (v * 100) / durationMs;
}
