// The choices of the single-image page and what each sends.
import { mediaExtensions } from "../../lib/client";

export const imageOutputFormats = [
  { key: "webp", label: "WebP", description: "Best compression", convertToExtension: "webp", lossless: false },
  { key: "jpg", label: "JPG", description: "Universal", convertToExtension: "jpeg", lossless: false },
  { key: "png", label: "PNG", description: "Lossy, smaller", convertToExtension: "png", lossless: false },
  { key: "png-lossless", label: "PNG Lossless", description: "Exact quality", convertToExtension: "png", lossless: true },
  { key: "gif", label: "GIF", description: "Animated support", convertToExtension: "gif", lossless: false },
  { key: "tiff", label: "TIFF", description: "Lossless archival", convertToExtension: "tiff", lossless: false },
] as const;

export type ImageFormatKey = (typeof imageOutputFormats)[number]["key"];

export const imageQualityPresets = [
  { key: "low", label: "Low", value: 60, description: "Smallest file size" },
  { key: "medium", label: "Medium", value: 75, description: "Balanced quality & size" },
  { key: "high", label: "High", value: 90, description: "Best quality" },
] as const;

export interface ImageSettings {
  outputFormat: ImageFormatKey;
  quality: number;
  qualityPreset: (typeof imageQualityPresets)[number]["key"] | "custom";
}

export const initialImageSettings: ImageSettings = { outputFormat: "webp", quality: 75, qualityPreset: "medium" };

/** The arguments of compress_image besides the path. */
export function imageRequest(settings: ImageSettings) {
  const f = imageOutputFormats.find((o) => o.key === settings.outputFormat) ?? imageOutputFormats[0];
  return { convertToExtension: f.convertToExtension, quality: f.lossless ? 100 : settings.quality };
}

const sourceType = (extension: string) => (extension === "jpeg" ? "jpg" : extension);

/** The output type a newly chosen image starts with, or null to keep the current one. */
export function preselectedFormat(extension: string): ImageFormatKey | null {
  if (!Object.hasOwn(mediaExtensions.image, extension)) return null;
  const key = sourceType(extension);
  return imageOutputFormats.some((f) => f.key === key) ? (key as ImageFormatKey) : null;
}

const targetNames: Partial<Record<ImageFormatKey, string>> = { png: "PNG", "png-lossless": "PNG Lossless", tiff: "TIFF" };

/** The warning shown when a lossy source goes to a lossless format. */
export function conversionWarning(extension: string, format: ImageFormatKey): string | null {
  const source = sourceType(extension);
  const target = targetNames[format];
  if (!["jpg", "webp", "gif"].includes(source) || !target) return null;
  return `Converting ${source.toUpperCase()} to ${target} will likely increase file size. ${target} is a lossless format — use WebP or JPG for smaller files.`;
}

/** "42.5%" when smaller, "+12.3%" (and "+0.0%") otherwise. */
export function imageSavings(originalSize: number, compressedSize: number): { text: string; smaller: boolean } {
  const p = originalSize > 0 ? ((originalSize - compressedSize) / originalSize) * 100 : 0;
  return p > 0 ? { text: `${p.toFixed(1)}%`, smaller: true } : { text: `+${Math.abs(p).toFixed(1)}%`, smaller: false };
}
