import { readStorage, writeStorage } from "../lib/storage";

export const defaultsStorageKey = "kestrel_compress_defaults";

export interface CompressionDefaultsShape {
  presetName: string;
  quality: number;
  outputFormat: string;
  shouldMuteVideo: boolean;
  preferredEncoder: string;
  shouldEnableQuality: boolean;
  conflictPolicy: "rename" | "overwrite" | "skip" | string;
}

export const CompressionDefaults: Readonly<CompressionDefaultsShape> = Object.freeze({
  presetName: "ironclad",
  quality: 50,
  outputFormat: "mp4",
  shouldMuteVideo: false,
  preferredEncoder: "auto",
  shouldEnableQuality: false,
  conflictPolicy: "rename",
});

/** The stored defaults over the built-in ones; nothing is kept in memory between calls. */
export function loadDefaults(): CompressionDefaultsShape {
  const text = readStorage(defaultsStorageKey);
  if (text === null) return { ...CompressionDefaults };
  try {
    const stored: unknown = JSON.parse(text);
    if (stored && typeof stored === "object" && !Array.isArray(stored)) {
      return { ...CompressionDefaults, ...(stored as Partial<CompressionDefaultsShape>) };
    }
  } catch {
    // unreadable: the built-in defaults, and the next save writes a whole valid object
  }
  return { ...CompressionDefaults };
}

/** Puts `patch` over what is stored now, so changes from different places never undo each other. */
export function saveDefaults(patch: Partial<CompressionDefaultsShape>): CompressionDefaultsShape {
  const next = { ...loadDefaults(), ...patch };
  try {
    writeStorage(defaultsStorageKey, JSON.stringify(next));
  } catch (error) {
    console.error("Failed to save defaults", error);
  }
  return next;
}
