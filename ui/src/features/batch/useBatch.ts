// The state a batch page shares between its two kinds: folder, list, run and pause.
import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import { toast } from "sonner";
import { showOpenDialog } from "../../lib/bridge";
import { removeRow, retryRow, runBatch, scanFolder, skipRow, type BatchItem, type BatchJob } from "./runner";

export interface BatchPageKind {
  /** "video" or "image": the words of the toasts and the dialog. */
  noun: "video" | "image";
  extensions: readonly string[];
  /** Everything of the run but the list and the flags, from the settings at the press. */
  job(): Omit<BatchJob, "list" | "isPaused" | "isStopped">;
}

// One run per page kind at a time, across visits of the page: a run that outlives its page
// finishes its row before a new one may start, since both would use the same ids and names.
const activeRuns = new Map<string, Promise<unknown>>();

export function useBatch(kind: BatchPageKind) {
  const [folder, setFolder] = useState("");
  const rows = useRef<BatchItem[]>([]);
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const [running, setRunning] = useState(false);
  const paused = useRef(false);
  const [isPaused, setPaused] = useState(false);
  const stopped = useRef(false);
  const runningRef = useRef(false);

  useEffect(() => {
    stopped.current = false;
    return () => {
      stopped.current = true;
    };
  }, []);

  const setRows = useCallback((next: BatchItem[]) => {
    rows.current = next;
    rerender();
  }, []);

  const chooseFolder = async () => {
    if (runningRef.current) return;
    let chosen: string | null;
    try {
      chosen = await showOpenDialog({ directory: true, multiple: false, title: `Select folder containing ${kind.noun}s` });
    } catch (error) {
      console.error("Folder dialog failed", error);
      toast.error("Failed to select folder");
      return;
    }
    if (typeof chosen !== "string") return;
    setFolder(chosen);
    try {
      const found = await scanFolder(chosen, kind.extensions);
      if (found.length === 0) {
        toast.error(`No ${kind.noun} files found in the selected folder`);
        return;
      }
      setRows(found);
      toast.success(`Found ${found.length} ${kind.noun}(s)`);
    } catch (error) {
      console.error("Folder scan failed", error);
      toast.error("Failed to scan folder");
    }
  };

  const start = async () => {
    if (runningRef.current || rows.current.length === 0) return;
    runningRef.current = true;
    paused.current = false;
    setPaused(false);
    setRunning(true);
    const job = kind.job();
    const previous = activeRuns.get(kind.noun);
    const run = (async () => {
      if (previous) await previous.catch(() => undefined);
      return runBatch({
        ...job,
        list: {
          get: () => rows.current,
          update: (index, patch) => setRows(rows.current.map((r, i) => (i === index ? { ...r, ...patch } : r))),
        },
        isPaused: () => paused.current,
        isStopped: () => stopped.current,
      });
    })();
    activeRuns.set(kind.noun, run);
    const outcome = await run.catch((error) => {
      console.error("Batch run failed", error);
      return { kind: "stopped" } as const;
    });
    if (activeRuns.get(kind.noun) === run) activeRuns.delete(kind.noun);
    if (stopped.current) return;
    runningRef.current = false;
    paused.current = false;
    setPaused(false);
    setRunning(false);
    if (outcome.kind === "no-output-folder") toast.error("Failed to create output folder");
    else if (outcome.kind === "finished")
      toast.success(`Batch compression completed! ${outcome.completed}/${outcome.total} ${kind.noun}s processed.`);
  };

  const togglePause = () => {
    paused.current = !paused.current;
    setPaused(paused.current);
  };

  const act = (change: (list: readonly BatchItem[], path: string) => BatchItem[]) => (path: string) => {
    if (!runningRef.current) setRows(change(rows.current, path));
  };

  return {
    folder,
    rows: rows.current,
    running,
    paused: isPaused,
    canStart: !running && rows.current.some((r) => r.status === "pending"),
    chooseFolder,
    start,
    togglePause,
    skip: act(skipRow),
    retry: act(retryRow),
    remove: act(removeRow),
  };
}
