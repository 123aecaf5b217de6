import { proxy, subscribe } from "valtio";
import { readStorage, writeStorage } from "../lib/storage";

export const statsStorageKey = "kestrel_compress_stats";
export const maxRecentActivities = 50;

export interface ActivityEntry {
  id: string;
  fileName: string;
  originalSize: number;
  compressedSize: number | null;
  status: "processing" | "completed" | "failed" | string;
  timestamp: number;
  savedBytes: number;
}

export interface Stats {
  totalSavedBytes: number;
  filesProcessed: number;
  recentActivities: ActivityEntry[];
}

function defaults(): Stats {
  return { totalSavedBytes: 0, filesProcessed: 0, recentActivities: [] };
}

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** Reads the stored statistics. A value that is not an object, or a key of the wrong kind, falls
 * back to the defaults for that part, so a damaged entry never breaks the pages that read it. */
export function loadStats(): Stats {
  const text = readStorage(statsStorageKey);
  if (text === null) return defaults();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    console.error("Failed to load stats", error);
    return defaults();
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return defaults();
  const stored = parsed as Partial<Stats>;
  return {
    ...stored,
    totalSavedBytes: isNumber(stored.totalSavedBytes) ? stored.totalSavedBytes : 0,
    filesProcessed: isNumber(stored.filesProcessed) ? stored.filesProcessed : 0,
    recentActivities: Array.isArray(stored.recentActivities)
      ? stored.recentActivities.filter((e) => e && typeof e === "object")
      : [],
  };
}

export const statsStore = proxy<Stats>(loadStats());

// Changes made in one step reach this callback together, so the store is written once per step.
subscribe(statsStore, () => {
  try {
    writeStorage(statsStorageKey, JSON.stringify(statsStore));
  } catch (error) {
    console.error("Failed to save stats", error);
  }
});

// No job outlives the page that started it: an entry still "processing" when the page starts was
// cut short by a program that ended during its job.
for (const entry of statsStore.recentActivities) if (entry.status === "processing") entry.status = "failed";

export function addActivity(entry: ActivityEntry): void {
  statsStore.recentActivities.unshift({
    id: entry.id,
    fileName: entry.fileName,
    originalSize: entry.originalSize,
    compressedSize: entry.compressedSize,
    status: entry.status,
    timestamp: entry.timestamp,
    savedBytes: entry.savedBytes,
  });
  if (statsStore.recentActivities.length > maxRecentActivities) statsStore.recentActivities.pop();
}

/** Records a finished job once; the newest entry with the id is the one completed. */
export function completeActivity(id: string, originalSize: number, compressedSize: number): void {
  const saved = Math.max(0, originalSize - compressedSize);
  const entry = statsStore.recentActivities.find((e) => e.id === id);
  if (entry) {
    if (entry.status === "completed") return;
    entry.status = "completed";
    entry.compressedSize = compressedSize;
    entry.savedBytes = saved;
  } else {
    statsStore.recentActivities.unshift({
      id,
      fileName: "Unknown File",
      originalSize,
      compressedSize,
      status: "completed",
      timestamp: Date.now(),
      savedBytes: saved,
    });
  }
  statsStore.totalSavedBytes += saved;
  statsStore.filesProcessed += 1;
}

/** Marks the newest unfinished entry with the id as failed; the totals stay as they are. */
export function failActivity(id: string): void {
  const entry = statsStore.recentActivities.find((e) => e.id === id);
  if (entry && entry.status === "processing") entry.status = "failed";
}
