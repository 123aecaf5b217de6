// Rules of the single-video screens that need no rendering.
import { mediaExtensions } from "../../lib/client";

export const dropRepeatGuardMs = 1000;
export const fileNameChipMaxChars = 50;
export const qualityDebounceMs = 500;
export const transformDebounceMs = 500;
export const frameRates = [24, 25, 30, 50, 60] as const;

/** A long name as its first 20 characters, "..." and its last 10. */
export function shortFileName(name: string): string {
  if (name.length <= fileNameChipMaxChars) return name;
  return `${name.slice(0, 20)}...${name.slice(-10)}`;
}

/** The text after the last "." (the whole path when it has none), lower-cased. */
export function extensionOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return (dot < 0 ? path : path.slice(dot + 1)).toLowerCase();
}

export const isVideoPath = (path: string) => Object.hasOwn(mediaExtensions.video, extensionOf(path));

export interface DropHandlerOptions {
  onFile: (path: string) => void;
  onInvalid: () => void;
  onHandled?: () => void;
}

/** What a drop on the window does; a second drop within dropRepeatGuardMs of a handled one is
 * ignored (the window may report one drop more than once). */
export function createDropHandler({ onFile, onInvalid, onHandled }: DropHandlerOptions) {
  let guarded = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    drop(payload: unknown) {
      if (guarded) return;
      guarded = true;
      timer = setTimeout(() => (guarded = false), dropRepeatGuardMs);
      onHandled?.();
      const paths = (payload as { paths?: unknown } | null)?.paths;
      if (!Array.isArray(paths) || paths.length === 0) return;
      const first = String(paths[0]);
      if (isVideoPath(first)) onFile(first);
      else onInvalid();
    },
    dispose() {
      clearTimeout(timer);
    },
  };
}

const roundHalfUp = (n: number) => Math.floor(n + 0.5);

/** A typed width or height with the other side following the base's aspect; null when the value
 * or the base cannot give a size. */
export function resizeKeepingAspect(
  base: { width: number; height: number } | null,
  side: "width" | "height",
  value: number | null | undefined,
): [number, number] | null {
  if (value == null || !Number.isFinite(value) || value <= 0) return null;
  if (!base || !(base.width > 0) || !(base.height > 0)) return null;
  const aspect = base.width / base.height;
  return side === "width" ? [value, roundHalfUp(value / aspect)] : [roundHalfUp(value * aspect), value];
}

/** Percentage saved, or 0 when a size is unknown or the source is empty. */
export function savingsPercent(source: number | null | undefined, output: number | null | undefined): number {
  if (typeof source !== "number" || typeof output !== "number" || !Number.isFinite(source) || source === 0) return 0;
  return ((source - output) * 100) / source;
}

/** Two decimals, with a trailing ".00" dropped: 50 as "50%", 12.5 as "12.50%". */
export function savingsText(p: number): string {
  return `${p.toFixed(2).replace(/\.00$/, "")}%`;
}

export function qualityCaption(value: number): string {
  if (value < 50) return "Low";
  if (value < 100) return "Medium";
  return "High";
}
