import { AlertCircle, CheckCircle2, Clock, FileVideo, FolderOpen, Play, Trash2 } from "lucide-react";
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { AppLayout } from "../../components/layout/AppLayout";
import { Button, Select, SelectItem, Slider, Switch } from "../../components/ui/kit";
import { compressVideo, getAvailableVideoEncoders, getFileMetadata, mediaExtensions, type EncoderOption } from "../../lib/client";
import { formatBytes } from "../../lib/format";
import { loadDefaults } from "../../stores/defaults";
import { encoderChoices, type EncoderChoice } from "../settings/encoders";
import { chosenKey } from "../video/VideoConfigPanel";
import type { BatchItem, BatchStatus, ConflictPolicy } from "./runner";
import { useBatch } from "./useBatch";

const videoTypes = Object.keys(mediaExtensions.video);
const label = "text-xs font-semibold uppercase tracking-wide text-slate-500 dark:text-slate-400";

interface BatchVideoSettings {
  preset: string;
  quality: number;
  outputFormat: string;
  muteAudio: boolean;
  preferredEncoder: string;
  conflictPolicy: ConflictPolicy;
}

function initialSettings(): BatchVideoSettings {
  const d = loadDefaults();
  return {
    preset: d.presetName,
    quality: d.quality,
    outputFormat: d.outputFormat,
    muteAudio: d.shouldMuteVideo,
    preferredEncoder: d.preferredEncoder,
    conflictPolicy: d.conflictPolicy as ConflictPolicy,
  };
}

const statusIcons: Record<BatchStatus, ReactNode> = {
  pending: <Clock size={18} className="text-slate-400" />,
  processing: <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-primary border-t-transparent" />,
  completed: <CheckCircle2 size={18} className="text-green-500" />,
  skipped: <Clock size={18} className="text-amber-500" />,
  error: <AlertCircle size={18} className="text-red-500" />,
};

// Fixed widths for every column but the file name, which takes the rest and cuts long names, so
// the table fits the narrowest window.
const columnWidths = ["w-20", "", "w-24", "w-28", "w-32", "w-20", "w-36"];

export function savingsBadge(p: number | undefined): string | null {
  if (!p) return null;
  return p > 0 ? `-${p.toFixed(1)}%` : `+${Math.abs(p).toFixed(1)}%`;
}

/** The Encoder entries: "Auto", the CPU encoder and the listed ones, and always the chosen one, so
 * the select shows the stored choice before the list arrives and when the list lacks it. */
export function batchEncoderChoices(available: readonly EncoderOption[], chosen: string): EncoderChoice[] {
  const choices = encoderChoices(available);
  if (chosen && !choices.some((c) => c.id === chosen)) choices.push({ id: chosen, label: chosen });
  return choices;
}

export function BatchVideosPage() {
  const [settings, setSettings] = useState<BatchVideoSettings>(initialSettings);
  const [encoders, setEncoders] = useState<EncoderOption[]>([]);
  const batch = useBatch({
    noun: "video",
    extensions: videoTypes,
    job: () => {
      const s = settings;
      return {
        historyPrefix: "batch-",
        targetExtension: s.outputFormat,
        conflictPolicy: s.conflictPolicy,
        log: (text, detail) => console.error(text, detail),
        async compress(item: BatchItem, i: number) {
          const result = await compressVideo({
            videoPath: item.path,
            convertToExtension: s.outputFormat,
            presetName: s.preset,
            videoId: `batch-${i}`,
            shouldMuteVideo: s.muteAudio,
            preferredEncoder: s.preferredEncoder,
            quality: s.quality,
          });
          let size = 0;
          let sizeText: string | undefined;
          try {
            size = (await getFileMetadata(result.filePath)).size ?? 0;
          } catch (error) {
            console.error("Failed to get compressed file metadata:", error);
            sizeText = "";
          }
          return {
            filePath: result?.filePath,
            size,
            sizeText: sizeText ?? formatBytes(size),
            extra: { actualEncoderLabel: result.actualEncoderLabel, didFallbackToCpu: result.didFallbackToCpu },
          };
        },
      };
    },
  });

  useEffect(() => {
    let live = true;
    getAvailableVideoEncoders()
      .then((list) => live && setEncoders(Array.isArray(list) ? list : []))
      .catch((error) => console.error("Could not list the video encoders", error));
    return () => {
      live = false;
    };
  }, []);

  const set = <K extends keyof BatchVideoSettings>(key: K) => (selection: unknown) => {
    const value = chosenKey(selection as never);
    if (value !== null) setSettings((s) => ({ ...s, [key]: value }));
  };
  const encoderItems = useMemo(() => batchEncoderChoices(encoders, settings.preferredEncoder), [encoders, settings.preferredEncoder]);
  const completed = batch.rows.filter((r) => r.status === "completed").length;

  return (
    <AppLayout>
      <div className="flex flex-col gap-6">
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div>
            <h1 className="text-3xl font-bold tracking-tight">Batch Processing</h1>
            <p className="mt-1 text-slate-500 dark:text-slate-400">Process multiple videos efficiently</p>
          </div>
          <div className="flex items-center gap-2">
            <Button data-testid="select-folder" startContent={<FolderOpen size={18} />} onPress={() => void batch.chooseFolder()}>
              {batch.folder ? "Change Folder" : "Select Folder"}
            </Button>
            <Button
              data-testid="start-batch"
              color="primary"
              variant="solid"
              startContent={<Play size={18} fill="currentColor" />}
              isDisabled={!batch.canStart}
              onPress={() => void batch.start()}
            >
              Start Batch
            </Button>
            {batch.running && (
              <Button data-testid="pause-batch" className="bg-slate-800 text-white" onPress={batch.togglePause}>
                {batch.paused ? "Resume" : "Pause"}
              </Button>
            )}
          </div>
        </div>

        {/* In one row the selects whose choices are long texts (Encoder, If Output Exists) are never
            narrower than their chosen entry; the slider and the switch give way. */}
        <div className="grid grid-cols-1 gap-4 rounded-2xl border border-slate-200 bg-white p-5 shadow-sm dark:border-slate-800 dark:bg-slate-900 md:grid-cols-3 2xl:grid-cols-[minmax(0,1fr)_minmax(0,0.75fr)_minmax(0,1.1fr)_auto_minmax(max-content,1.2fr)_minmax(max-content,1.2fr)]">
          <Select
            data-testid="batch-preset"
            label={<span className={label}>Preset</span>}
            aria-label="Preset"
            disallowEmptySelection
            selectedKeys={[settings.preset]}
            onSelectionChange={set("preset")}
          >
            <SelectItem key="ironclad">Ironclad (High)</SelectItem>
            <SelectItem key="thunderbolt">Thunderbolt (Fast)</SelectItem>
          </Select>
          <Select
            data-testid="batch-format"
            label={<span className={label}>Format</span>}
            aria-label="Format"
            disallowEmptySelection
            selectedKeys={[settings.outputFormat]}
            onSelectionChange={set("outputFormat")}
          >
            {videoTypes.map((t) => (
              <SelectItem key={t}>{t.toUpperCase()}</SelectItem>
            ))}
          </Select>
          <div className="flex flex-col gap-1">
            <p className={label}>
              Quality <span className="normal-case">{settings.quality}%</span>
            </p>
            <Slider
              aria-label="Quality"
              size="sm"
              minValue={0}
              maxValue={100}
              step={1}
              value={settings.quality}
              onChange={(v) => setSettings((s) => ({ ...s, quality: Array.isArray(v) ? v[0] : v }))}
            />
            <div className="flex justify-between text-[10px] text-slate-500 dark:text-slate-400">
              <span>Smaller file</span>
              <span>Better quality</span>
            </div>
          </div>
          <div className="flex items-center">
            <Switch isSelected={settings.muteAudio} onValueChange={(on) => setSettings((s) => ({ ...s, muteAudio: on }))}>
              <span className="text-sm">
                <span className="hidden md:inline">Mute</span>
                <span className="md:hidden">Mute Audio</span>
              </span>
            </Switch>
          </div>
          <Select
            data-testid="batch-encoder"
            label={<span className={label}>Encoder</span>}
            aria-label="Encoder"
            disallowEmptySelection
            selectedKeys={[settings.preferredEncoder]}
            onSelectionChange={set("preferredEncoder")}
            items={encoderItems}
          >
            {(e) => <SelectItem key={e.id}>{e.label}</SelectItem>}
          </Select>
          <Select
            data-testid="batch-conflict"
            label={<span className={label}>If Output Exists</span>}
            aria-label="If Output Exists"
            disallowEmptySelection
            selectedKeys={[settings.conflictPolicy]}
            onSelectionChange={set("conflictPolicy")}
          >
            <SelectItem key="rename">Rename (Recommended)</SelectItem>
            <SelectItem key="overwrite">Overwrite</SelectItem>
            <SelectItem key="skip">Skip</SelectItem>
          </Select>
        </div>

        <div className="overflow-x-auto rounded-2xl border border-slate-200 bg-white shadow-sm dark:border-slate-800 dark:bg-slate-900">
          <table data-testid="batch-table" className="w-full table-fixed text-left text-sm">
            <colgroup>
              {columnWidths.map((w, i) => (
                <col key={i} className={w} />
              ))}
            </colgroup>
            <thead className="border-b border-slate-200 text-xs uppercase tracking-wide text-slate-500 dark:border-slate-800 dark:text-slate-400">
              <tr>
                {["Status", "File Name", "Original Size", "Compressed Size", "Encoder", "Savings", "Actions"].map((h) => (
                  <th key={h} className="px-3 py-3 font-semibold">
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {batch.rows.length === 0 ? (
                <tr>
                  <td colSpan={7} className="px-4 py-16 text-center text-slate-500 dark:text-slate-400">
                    <FolderOpen size={48} className="mx-auto mb-3 opacity-50" />
                    No videos selected. Choose a folder to begin.
                  </td>
                </tr>
              ) : (
                batch.rows.map((row) => {
                  const badge = savingsBadge(row.savingsPercentage);
                  return (
                    <tr key={row.path} data-testid="batch-row" data-status={row.status} className="border-b border-slate-100 last:border-0 dark:border-slate-800/60">
                      <td className="px-3 py-3">{statusIcons[row.status]}</td>
                      <td className="px-3 py-3">
                        <span className="flex min-w-0 items-center gap-2" title={row.name}>
                          <FileVideo size={16} className="shrink-0 text-slate-400" />
                          <span className="truncate">{row.name}</span>
                        </span>
                      </td>
                      <td className="px-3 py-3">{row.originalSizeFormatted ?? ""}</td>
                      <td className="px-3 py-3">{row.compressedSizeFormatted || "-"}</td>
                      <td className="px-3 py-3">
                        {row.actualEncoderLabel ? `${row.actualEncoderLabel}${row.didFallbackToCpu ? " (Fallback CPU)" : ""}` : "-"}
                      </td>
                      <td className="px-3 py-3">
                        {badge ? (
                          <span className="rounded-full bg-green-100 px-2 py-0.5 text-xs font-semibold text-green-700 dark:bg-green-500/15 dark:text-green-400">
                            {badge}
                          </span>
                        ) : (
                          "-"
                        )}
                      </td>
                      <td className="px-3 py-3">
                        <span className="flex items-center gap-1">
                          {row.status === "pending" && (
                            <Button size="sm" variant="light" onPress={() => batch.skip(row.path)}>
                              Skip
                            </Button>
                          )}
                          {(row.status === "error" || row.status === "skipped") && (
                            <Button size="sm" variant="light" onPress={() => batch.retry(row.path)}>
                              Retry
                            </Button>
                          )}
                          <Button size="sm" variant="light" isIconOnly aria-label="Remove" onPress={() => batch.remove(row.path)}>
                            <Trash2 size={16} />
                          </Button>
                        </span>
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
        </div>
        {batch.rows.length > 0 && (
          <div className="flex gap-6 text-sm text-slate-500 dark:text-slate-400">
            <span data-testid="total-items">Total Items: {batch.rows.length}</span>
            <span data-testid="completed-items">Completed: {completed}</span>
          </div>
        )}
      </div>
    </AppLayout>
  );
}
