// The batch queue: every pending row of a folder's list, one after another, into
// "Kestrelshrink Output" beside the inputs.
import { listDirectory } from "../../lib/bridge";
import { createDirectory, deleteFile, getFileMetadata, moveFile } from "../../lib/client";
import { formatBytes } from "../../lib/format";
import { addActivity, completeActivity, failActivity } from "../../stores/stats";

export const batchPausePollMs = 250;
export const outputFolderName = "Kestrelshrink Output";
export const skippedText = "Skipped: output file already exists";
export const moveFailedText = "Could not move the output into the output folder";

export type BatchStatus = "pending" | "processing" | "completed" | "skipped" | "error";
export type ConflictPolicy = "rename" | "overwrite" | "skip";

export interface BatchItem {
  path: string;
  name: string;
  status: BatchStatus;
  originalSize?: number;
  originalSizeFormatted?: string;
  compressedSize?: number;
  compressedSizeFormatted?: string;
  savingsPercentage?: number;
  error?: string;
  actualEncoderLabel?: string;
  didFallbackToCpu?: boolean;
}

/** The text after the name's last "." (the whole name without one), lower-cased. */
const extensionOf = (name: string) => name.slice(name.lastIndexOf(".") + 1).toLowerCase();

/** A file exists for the batch when its metadata can be read. */
export async function fileExists(path: string): Promise<boolean> {
  try {
    await getFileMetadata(path);
    return true;
  } catch {
    return false;
  }
}

/** The first free variant of a path: "clip.mp4", then "clip (1).mp4", "clip (2).mp4", ... */
export async function uniqueOutputPath(path: string, exists: (p: string) => Promise<boolean> = fileExists): Promise<string> {
  const slash = path.lastIndexOf("/");
  const name = path.slice(slash + 1);
  const dot = name.lastIndexOf(".");
  const [base, extension] =
    dot > 0 ? [path.slice(0, slash + 1 + dot), path.slice(slash + 1 + dot)] : [path, ""];
  let candidate = path;
  for (let n = 1; await exists(candidate); n++) candidate = `${base} (${n})${extension}`;
  return candidate;
}

/** The folder of a file path, cut at "/" or "\" and joined with "/". */
export function folderOf(path: string): string {
  const parts = path.split(/[/\\]/);
  parts.pop();
  return parts.join("/");
}

/** The name with its last extension replaced; a name without one stays as it is. */
export function targetName(name: string, extension: string): string {
  return /\.[^/.]+$/.test(name) ? name.replace(/\.[^/.]+$/, `.${extension}`) : name;
}

export function savingsOf(originalSize: number | undefined, size: number): number {
  return originalSize != null && originalSize > 0 ? ((originalSize - size) / originalSize) * 100 : 0;
}

/** Lists a folder one level deep and reads the size of every file of the given types. */
export async function scanFolder(folder: string, extensions: readonly string[]): Promise<BatchItem[]> {
  const entries = await listDirectory(folder);
  const rows: BatchItem[] = [];
  for (const entry of entries) {
    if (entry.isDirectory || !entry.name || !extensions.includes(extensionOf(entry.name))) continue;
    const path = `${folder}/${entry.name}`;
    try {
      const metadata = await getFileMetadata(path);
      rows.push({ path, name: entry.name, status: "pending", originalSize: metadata.size, originalSizeFormatted: formatBytes(metadata.size) });
    } catch {
      rows.push({ path, name: entry.name, status: "pending" });
    }
  }
  return rows;
}

/** What one compression produced: the output in the asset folder and its size. */
export interface Compressed {
  filePath: string;
  size: number;
  sizeText?: string;
  extra?: Partial<BatchItem>;
}

export interface BatchJob {
  /** "batch-" or "img-batch-": the history id is this and the row's index. */
  historyPrefix: string;
  /** The extension the output is written with. */
  targetExtension: string;
  conflictPolicy: ConflictPolicy;
  /** Compresses one row; rejects when the back end refuses. */
  compress(item: BatchItem, index: number): Promise<Compressed>;
  list: {
    get(): readonly BatchItem[];
    update(index: number, patch: Partial<BatchItem>): void;
  };
  isPaused(): boolean;
  /** Set when the page goes away: the run ends after the row in progress. */
  isStopped(): boolean;
  log?: (text: string, detail: unknown) => void;
}

export type BatchOutcome =
  | { kind: "finished"; completed: number; total: number }
  | { kind: "no-output-folder" }
  | { kind: "stopped" };

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function runBatch(job: BatchJob): Promise<BatchOutcome> {
  const log = job.log ?? (() => undefined);
  const first = job.list.get()[0];
  if (!first) return { kind: "finished", completed: 0, total: 0 };
  // A row's path is its folder, "/" and its name; the folder is taken back exactly, since a
  // folder's own name may hold a backslash on this platform.
  const folder = first.path.endsWith(`/${first.name}`) ? first.path.slice(0, -first.name.length - 1) : folderOf(first.path);
  const outputFolder = `${folder}/${outputFolderName}`;
  try {
    await createDirectory(outputFolder);
  } catch (error) {
    log("Failed to create output folder:", error);
    return { kind: "no-output-folder" };
  }

  // Targets this run has written: two inputs that share a name (a.png and a.jpg) must not
  // overwrite or skip each other's output, whatever the policy says about earlier files.
  const written = new Set<string>();
  for (let i = 0; i < job.list.get().length; i++) {
    while (job.isPaused() && !job.isStopped()) await sleep(batchPausePollMs);
    if (job.isStopped()) return { kind: "stopped" };
    const item = job.list.get()[i];
    if (!item || item.status !== "pending") continue;
    job.list.update(i, { status: "processing" });
    const historyId = job.historyPrefix + i;
    addActivity({
      id: historyId,
      fileName: item.name,
      originalSize: item.originalSize ?? 0,
      compressedSize: null,
      status: "processing",
      timestamp: Date.now(),
      savedBytes: 0,
    });

    let out: Compressed;
    try {
      out = await job.compress(item, i);
      if (!out || !out.filePath) throw "no output";
    } catch (error) {
      log("Compression error:", error);
      const message = error instanceof Error ? error.message : "Compression failed";
      job.list.update(i, { status: "error", error: message });
      failActivity(historyId);
      continue;
    }

    let target = `${outputFolder}/${targetName(item.name, job.targetExtension)}`;
    if (written.has(target)) {
      target = await uniqueOutputPath(target);
    } else if (await fileExists(target)) {
      if (job.conflictPolicy === "skip") {
        job.list.update(i, { status: "skipped", error: skippedText });
        failActivity(historyId);
        continue;
      }
      if (job.conflictPolicy === "rename") target = await uniqueOutputPath(target);
      else await deleteFile(target).catch(() => undefined);
    }
    try {
      await moveFile(out.filePath, target);
    } catch (error) {
      // The output never reached the folder: the row must not read as done.
      log("Failed to move file:", error);
      job.list.update(i, { status: "error", error: moveFailedText });
      failActivity(historyId);
      continue;
    }
    written.add(target);

    job.list.update(i, {
      status: "completed",
      compressedSize: out.size,
      compressedSizeFormatted: out.sizeText ?? formatBytes(out.size),
      // An output whose size could not be read saved nothing that can be shown.
      savingsPercentage: out.size > 0 ? savingsOf(item.originalSize, out.size) : 0,
      ...out.extra,
    });
    if (item.originalSize != null && item.originalSize > 0 && out.size > 0) {
      completeActivity(historyId, item.originalSize, out.size);
    } else {
      // Without both sizes the job cannot be counted; the history must not show it as running.
      failActivity(historyId);
    }
  }

  const rows = job.list.get();
  return { kind: "finished", completed: rows.filter((r) => r.status === "completed").length, total: rows.length };
}

export interface BatchSummary {
  total: number;
  completed: number;
  errors: number;
  pending: number;
  totalSaved: number;
  avgSavings: number;
}

export function summarize(rows: readonly BatchItem[]): BatchSummary {
  const done = rows.filter((r) => r.status === "completed");
  const original = done.reduce((n, r) => n + (r.originalSize ?? 0), 0);
  const compressed = done.reduce((n, r) => n + (r.compressedSize ?? 0), 0);
  const totalSaved = original - compressed;
  return {
    total: rows.length,
    completed: done.length,
    errors: rows.filter((r) => r.status === "error").length,
    pending: rows.filter((r) => r.status === "pending").length,
    totalSaved,
    avgSavings: original === 0 ? 0 : (totalSaved / original) * 100,
  };
}

/** The row actions; each acts on the row with the given path. */
export function skipRow(rows: readonly BatchItem[], path: string): BatchItem[] {
  return rows.map((r) => (r.path === path && r.status === "pending" ? { ...r, status: "skipped", error: undefined } : r));
}

export function retryRow(rows: readonly BatchItem[], path: string): BatchItem[] {
  return rows.map((r) =>
    r.path === path && (r.status === "error" || r.status === "skipped") ? { ...r, status: "pending", error: undefined } : r,
  );
}

export function removeRow(rows: readonly BatchItem[], path: string): BatchItem[] {
  return rows.filter((r) => r.path !== path);
}
