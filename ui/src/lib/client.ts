// The back end's commands as typed functions. Each sends exactly the keys its caller gave (an
// absent key is left out, a null is sent as null) plus the few client-side defaults below.
import { invokeCommand, showOpenDialog } from "./bridge";

export const CompressionEvent = {
  update: "VideoCompressionProgress",
  cancel: "CancelInProgressCompression",
} as const;

const videoExtensions = ["mp4", "mov", "mkv", "webm", "avi"] as const;
const imageExtensions = ["png", "jpg", "jpeg", "webp", "gif", "tiff"] as const;

function group<K extends string>(keys: readonly K[]): { [P in K]: P } {
  return Object.fromEntries(keys.map((k) => [k, k])) as { [P in K]: P };
}

export const mediaExtensions = {
  video: group(videoExtensions),
  image: group(imageExtensions),
} as const;

export const videoPresets = group(["ironclad", "thunderbolt"] as const);
export type VideoPreset = keyof typeof videoPresets;

/** Sent when the caller chose no quality: the back end then uses its own default rate. */
export const qualityNotSet = 101;

export interface TransformStep {
  type: "rotate" | "flip" | "crop";
  value: unknown;
}

export interface VideoCompressionResult {
  fileName: string;
  filePath: string;
  actualEncoder: string;
  actualEncoderLabel: string;
  didFallbackToCpu: boolean;
}

export interface ImageCompressionResult {
  fileName: string;
  filePath: string;
  originalSize: number;
  compressedSize: number;
}

export interface VideoInfo {
  duration: string | null;
  dimensions: [number, number] | null;
  fps: number | null;
}

export interface VideoThumbnail {
  id: string;
  fileName: string;
  filePath: string;
}

export interface EncoderOption {
  id: string;
  label: string;
  isHardware: boolean;
}

export interface FileMetadata {
  fileName: string;
  path: string;
  mimeType: string;
  size: number;
  extension: string;
}

export interface VideoCompressionProgress {
  videoId: string;
  fileName: string;
  currentDuration: string;
}

// Drops the keys whose value is undefined; null stays.
function given(args: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(args).filter(([, v]) => v !== undefined));
}

function roundDimensions(dimensions: readonly [number, number] | null | undefined) {
  if (dimensions == null) return dimensions;
  // Math.round takes halves upward, as the back end expects whole pixels.
  return [Math.round(dimensions[0]), Math.round(dimensions[1])];
}

export interface CompressVideoArgs {
  videoPath: string;
  convertToExtension?: string | null;
  presetName?: string | null;
  videoId?: string | null;
  preferredEncoder?: string | null;
  shouldMuteVideo?: boolean | null;
  quality?: number | null;
  fps?: string | number | null;
  dimensions?: readonly [number, number] | null;
  transformsHistory?: TransformStep[] | null;
}

export function compressVideo(args: CompressVideoArgs): Promise<VideoCompressionResult> {
  return invokeCommand<VideoCompressionResult>(
    "compress_video",
    given({
      videoPath: args.videoPath,
      convertToExtension: args.convertToExtension ?? "mp4",
      presetName: args.presetName,
      videoId: args.videoId,
      preferredEncoder: args.preferredEncoder,
      shouldMuteVideo: args.shouldMuteVideo === undefined ? false : args.shouldMuteVideo,
      quality: args.quality === undefined ? qualityNotSet : args.quality,
      fps: args.fps,
      dimensions: roundDimensions(args.dimensions),
      transformsHistory: args.transformsHistory,
    }),
  );
}

export interface CompressImageArgs {
  imagePath: string;
  convertToExtension?: string | null;
  quality?: number | null;
  dimensions?: readonly [number, number] | null;
}

export function compressImage(args: CompressImageArgs): Promise<ImageCompressionResult> {
  return invokeCommand<ImageCompressionResult>(
    "compress_image",
    given({
      imagePath: args.imagePath,
      convertToExtension: args.convertToExtension,
      quality: args.quality,
      dimensions: roundDimensions(args.dimensions),
    }),
  );
}

export const getVideoInfo = (videoPath: string) => invokeCommand<VideoInfo>("get_video_info", { videoPath });

export const generateVideoThumbnail = (videoPath: string) =>
  invokeCommand<VideoThumbnail>("generate_video_thumbnail", { videoPath });

export const getAvailableVideoEncoders = () => invokeCommand<EncoderOption[]>("get_available_video_encoders", {});

export const getFileMetadata = (filePath: string) => invokeCommand<FileMetadata>("get_file_metadata", { filePath });

export const moveFile = (from: string, to: string) => invokeCommand<void>("move_file", { from, to });

export const deleteFile = (path: string) => invokeCommand<void>("delete_file", { path });

export const showItemInFileManager = (path: string) => invokeCommand<void>("show_item_in_file_manager", { path });

export const deleteCache = () => invokeCommand<void>("delete_cache", {});

export const createDirectory = (path: string) => invokeCommand<void>("create_directory", { path });

export interface VideoFilePickerCallbacks {
  success?: (result: { filePath: string }) => void;
  error?: (failure: { message: string; data?: unknown }) => void;
}

/** The open dialog for one video. Never throws: both outcomes go to the callbacks. */
export function VideoFilePicker(callbacks: VideoFilePickerCallbacks = {}) {
  const onClick = async () => {
    let chosen: string | null;
    try {
      chosen = await showOpenDialog({
        directory: false,
        multiple: false,
        title: "Select video to compress",
        filters: [{ name: "video", extensions: Object.keys(mediaExtensions.video) }],
      });
    } catch (failure) {
      const message =
        failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string"
          ? (failure as { message: string }).message
          : "Could not select video.";
      callbacks.error?.({ message, data: failure });
      return;
    }
    if (chosen == null) {
      const message = "File selection config is invalid.";
      console.warn(message);
      callbacks.error?.({ message });
      return;
    }
    callbacks.success?.({ filePath: chosen });
  };
  return { onClick };
}

/** "HH:MM:SS.frac" in milliseconds; 0 when the text cannot be read. Callers treat 0 and negative
 * results as unknown. */
export function parseDurationToMs(text?: string | null): number {
  if (typeof text !== "string") return 0;
  const [hours, minutes, seconds] = text.split(":");
  const ms = parseInt(hours, 10) * 3_600_000 + parseInt(minutes, 10) * 60_000 + parseFloat(seconds) * 1000;
  return Number.isNaN(ms) ? 0 : ms;
}
