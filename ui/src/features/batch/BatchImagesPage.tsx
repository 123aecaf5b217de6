import { AlertCircle, CheckCircle2, FolderOpen, Pause, Play, RefreshCw, RotateCcw, SkipForward, Sparkles, Trash2, Upload } from "lucide-react";
import { useMemo, useState, type ReactNode } from "react";
import { AppLayout } from "../../components/layout/AppLayout";
import { Button, Select, SelectItem, Slider } from "../../components/ui/kit";
import { compressImage, mediaExtensions } from "../../lib/client";
import { formatBytes } from "../../lib/format";
import { classMerge } from "../../lib/class-merge";
import { chosenKey } from "../video/VideoConfigPanel";
import { summarize, type BatchItem, type BatchStatus, type ConflictPolicy } from "./runner";
import { useBatch } from "./useBatch";

const imageTypes = Object.keys(mediaExtensions.image);
const label = "text-xs font-semibold uppercase tracking-wide text-slate-500 dark:text-slate-400";

export const batchImageOutputFormats = [
  { key: "webp", label: "WebP", convertToExtension: "webp", lossless: false },
  { key: "jpg", label: "JPG", convertToExtension: "jpeg", lossless: false },
  { key: "png", label: "PNG (Lossy)", convertToExtension: "png", lossless: false },
  { key: "png-lossless", label: "PNG (Lossless)", convertToExtension: "png", lossless: true },
  { key: "gif", label: "GIF", convertToExtension: "gif", lossless: false },
  { key: "tiff", label: "TIFF", convertToExtension: "tiff", lossless: false },
] as const;

export type BatchImageFormat = (typeof batchImageOutputFormats)[number]["key"];

/** What a row is sent with for the chosen output format and slider value. */
export function batchImageRequest(format: BatchImageFormat, quality: number) {
  const f = batchImageOutputFormats.find((o) => o.key === format) ?? batchImageOutputFormats[0];
  return { convertToExtension: f.convertToExtension, quality: f.lossless ? 100 : quality };
}

const statusIcons: Record<BatchStatus, ReactNode> = {
  pending: <span className="inline-block h-2 w-2 rounded-full bg-slate-300 dark:bg-slate-600" />,
  processing: <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-emerald-500 border-t-transparent" />,
  completed: <CheckCircle2 size={18} className="text-emerald-500" />,
  skipped: <SkipForward size={18} className="text-amber-500" />,
  error: <AlertCircle size={18} className="text-red-500" />,
};

function SummaryCard({ title, value, tone }: { title: string; value: ReactNode; tone?: string }) {
  return (
    <div className="rounded-xl border border-slate-200 bg-white p-3 dark:border-slate-800 dark:bg-slate-900">
      <p className={label}>{title}</p>
      <p className={classMerge("mt-1 text-xl font-bold", tone)}>{value}</p>
    </div>
  );
}

export function BatchImagesPage() {
  const [format, setFormat] = useState<BatchImageFormat>("webp");
  const [quality, setQuality] = useState(75);
  const [conflictPolicy, setConflictPolicy] = useState<ConflictPolicy>("rename");
  const batch = useBatch({
    noun: "image",
    extensions: imageTypes,
    job: () => {
      const request = batchImageRequest(format, quality);
      return {
        historyPrefix: "img-batch-",
        targetExtension: request.convertToExtension,
        conflictPolicy,
        log: (text, detail) => console.error(text, detail),
        async compress(item: BatchItem) {
          const result = await compressImage({ imagePath: item.path, ...request });
          return { filePath: result?.filePath, size: result?.compressedSize };
        },
      };
    },
  });
  const summary = useMemo(() => summarize(batch.rows), [batch.rows]);
  const rows = batch.rows;

  return (
    <AppLayout>
      <div className="flex flex-col gap-6">
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div>
            <h1 className="text-3xl font-bold tracking-tight">Batch Compress</h1>
            <p className="mt-1 text-slate-500 dark:text-slate-400">Compress multiple images at once</p>
          </div>
          <div className="flex items-center gap-2">
            {batch.running && (
              <Button
                data-testid="pause-batch"
                startContent={batch.paused ? <Play size={16} fill="currentColor" /> : <Pause size={16} />}
                onPress={batch.togglePause}
              >
                {batch.paused ? "Resume" : "Pause"}
              </Button>
            )}
            <Button
              data-testid="start-batch"
              className="bg-emerald-700 text-white"
              variant="solid"
              startContent={batch.running ? <RefreshCw size={16} className="animate-spin" /> : <Sparkles size={16} />}
              isDisabled={!batch.canStart}
              onPress={() => void batch.start()}
            >
              {batch.running ? "Processing..." : "Start Batch"}
            </Button>
          </div>
        </div>

        <div className="grid grid-cols-1 items-end gap-4 rounded-2xl border border-slate-200 bg-white p-5 shadow-sm dark:border-slate-800 dark:bg-slate-900 md:grid-cols-4">
          <Select
            data-testid="batch-image-format"
            label={<span className={label}>Output Format</span>}
            aria-label="Output Format"
            disallowEmptySelection
            selectedKeys={[format]}
            onSelectionChange={(s) => {
              const key = chosenKey(s);
              if (key !== null) setFormat(key as BatchImageFormat);
            }}
          >
            {batchImageOutputFormats.map((f) => (
              <SelectItem key={f.key}>{f.label}</SelectItem>
            ))}
          </Select>
          <div className="flex flex-col gap-1">
            <p className={label}>
              Quality <span className="normal-case">{quality}%</span>
            </p>
            <Slider
              aria-label="Quality"
              size="sm"
              minValue={10}
              maxValue={100}
              step={1}
              value={quality}
              onChange={(v) => setQuality(Array.isArray(v) ? v[0] : v)}
            />
          </div>
          <Select
            data-testid="batch-conflict"
            label={<span className={label}>If Output Exists</span>}
            aria-label="If Output Exists"
            disallowEmptySelection
            selectedKeys={[conflictPolicy]}
            onSelectionChange={(s) => {
              const key = chosenKey(s);
              if (key !== null) setConflictPolicy(key as ConflictPolicy);
            }}
          >
            <SelectItem key="rename">Rename</SelectItem>
            <SelectItem key="overwrite">Overwrite</SelectItem>
            <SelectItem key="skip">Skip</SelectItem>
          </Select>
          <Button
            data-testid="select-folder"
            variant="bordered"
            className="border-dashed"
            startContent={<FolderOpen size={16} />}
            onPress={() => void batch.chooseFolder()}
          >
            {batch.folder ? "Change Folder" : "Select Folder"}
          </Button>
        </div>

        {rows.length > 0 && (
          <div className="grid grid-cols-2 gap-3 md:grid-cols-4" data-testid="batch-summary">
            <SummaryCard title="Total" value={summary.total} />
            <SummaryCard title="Completed" value={summary.completed} tone="text-emerald-500" />
            <SummaryCard title="Errors" value={summary.errors} tone={summary.errors > 0 ? "text-red-500" : "text-slate-400"} />
            <SummaryCard title="Avg. Saved" value={summary.avgSavings > 0 ? `${summary.avgSavings.toFixed(1)}%` : "-"} />
          </div>
        )}

        {batch.running && rows.length > 0 && (
          <div className="h-1 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800">
            <div
              className="h-full bg-emerald-500 transition-all"
              style={{ width: `${((summary.completed + summary.errors) / summary.total) * 100}%` }}
            />
          </div>
        )}

        {rows.length === 0 ? (
          <button
            type="button"
            data-testid="empty-batch"
            onClick={() => void batch.chooseFolder()}
            className="flex flex-col items-center gap-3 rounded-2xl border-2 border-dashed border-slate-300 bg-white p-16 text-center hover:border-emerald-500 dark:border-slate-700 dark:bg-slate-900"
          >
            <Upload size={40} className="text-slate-400" />
            <span className="font-semibold">Select a folder to get started</span>
            <span className="text-sm text-slate-500 dark:text-slate-400">Supports PNG, JPG, WebP, GIF, TIFF</span>
          </button>
        ) : (
          <div className="flex flex-col gap-2">
            <ul className="flex flex-col divide-y divide-slate-100 rounded-2xl border border-slate-200 bg-white dark:divide-slate-800 dark:border-slate-800 dark:bg-slate-900">
              {rows.map((row) => (
                <li
                  key={row.path}
                  data-testid="batch-row"
                  data-status={row.status}
                  className={classMerge("flex items-center gap-3 px-4 py-3 text-sm", row.status === "processing" && "bg-emerald-50 dark:bg-emerald-500/10")}
                >
                  <span className="flex w-5 justify-center">{statusIcons[row.status]}</span>
                  <div className="min-w-0 flex-1">
                    <p className="truncate font-medium" title={row.name}>
                      {row.name}
                    </p>
                    <p className="text-xs text-slate-500 dark:text-slate-400">
                      {row.originalSizeFormatted ?? "—"}
                      {row.status === "completed" && row.compressedSizeFormatted && (
                        <span className="text-emerald-500"> → {row.compressedSizeFormatted}</span>
                      )}
                    </p>
                    {row.status === "error" && row.error && <p className="text-xs text-red-500">{row.error}</p>}
                  </div>
                  <span className="text-sm font-semibold" data-testid="row-savings">
                    {row.status === "completed" &&
                      ((row.savingsPercentage ?? 0) > 0 ? (
                        <span className="text-emerald-500">-{Math.round(row.savingsPercentage ?? 0)}%</span>
                      ) : (
                        <span className="text-amber-500">+{Math.round(Math.abs(row.savingsPercentage ?? 0))}%</span>
                      ))}
                    {row.status === "processing" && "..."}
                  </span>
                  {!batch.running && (
                    <span className="flex items-center">
                      {row.status === "pending" && (
                        <Button size="sm" variant="light" isIconOnly title="Skip" aria-label="Skip" onPress={() => batch.skip(row.path)}>
                          <SkipForward size={16} />
                        </Button>
                      )}
                      {(row.status === "error" || row.status === "skipped") && (
                        <Button size="sm" variant="light" isIconOnly title="Retry" aria-label="Retry" onPress={() => batch.retry(row.path)}>
                          <RotateCcw size={16} />
                        </Button>
                      )}
                      <Button size="sm" variant="light" isIconOnly title="Remove" aria-label="Remove" onPress={() => batch.remove(row.path)}>
                        <Trash2 size={16} />
                      </Button>
                    </span>
                  )}
                </li>
              ))}
            </ul>
            <div className="flex justify-between text-sm text-slate-500 dark:text-slate-400">
              <span>
                {rows.length} {rows.length === 1 ? "file" : "files"}
                {summary.completed > 0 && <span className="ml-3 text-emerald-500">{summary.completed} done</span>}
                {summary.pending > 0 && <span className="ml-3">{summary.pending} pending</span>}
              </span>
              {summary.totalSaved > 0 && <span>Saved {formatBytes(summary.totalSaved)} total</span>}
            </div>
          </div>
        )}
      </div>
    </AppLayout>
  );
}
