import { motion } from "framer-motion";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { useSnapshot } from "valtio";
import { Icon } from "../../components/ui/Icon";
import { Button, Tooltip } from "../../components/ui/kit";
import { showSaveDialog, toLocalFileUrl } from "../../lib/bridge";
import { moveFile, showItemInFileManager } from "../../lib/client";
import { videoJobStore } from "../../stores/videoJobs";
import { savingsPercent, savingsText } from "./logic";

// The players come a moment after the result has faded in: the web view's first media element of
// a run loads its media framework, which holds the page for a second or more, and the user should
// see the result before that.
export const playersDelayMs = 600;

/** The work area below the thumbnail after a successful compression. */
export function CompressionResultView() {
  const { state } = useSnapshot(videoJobStore);
  const [playersShown, setPlayersShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setPlayersShown(true), playersDelayMs);
    return () => clearTimeout(timer);
  }, []);
  const out = state.compressedVideo;
  if (!out) return null;
  const p = savingsPercent(state.sizeInBytes, out.sizeInBytes);
  return (
    <motion.div
      data-testid="compression-result"
      className="flex flex-col items-center gap-6 rounded-2xl border border-slate-200 bg-white p-6 shadow-sm dark:border-slate-800 dark:bg-slate-900"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      transition={{ duration: 0.3 }}
    >
      <div className="flex items-center gap-3">
        <span className="flex h-10 w-10 items-center justify-center rounded-full bg-green-500">
          <Icon name="tick" size={28} className="text-white" />
        </span>
        <h2 className="text-xl font-bold">Compression Successful!</h2>
      </div>
      <div className="flex items-center gap-6">
        <div className="text-center">
          <p className="text-sm text-slate-500 dark:text-slate-400">Original Size</p>
          <p data-testid="original-size" className="text-2xl font-bold">
            {state.size}
          </p>
        </div>
        <Icon name="curvedArrow" size={80} className="-rotate-[65deg] text-slate-400" />
        <div className="text-center">
          <p className="text-sm text-slate-500 dark:text-slate-400">Compressed Size</p>
          <p
            data-testid="compressed-size"
            className="bg-gradient-to-r from-blue-500 via-violet-500 to-pink-500 bg-clip-text text-2xl font-bold text-transparent"
          >
            {out.size}
          </p>
        </div>
      </div>
      {p > 0 && (
        <div data-testid="savings" className="rounded-xl bg-green-100 px-6 py-3 text-center text-green-700 dark:bg-green-500/15 dark:text-green-400">
          <p className="text-2xl font-bold">{savingsText(p)}</p>
          <p className="text-sm">Smaller</p>
        </div>
      )}
      <div className="text-center text-sm">
        <p>
          Encoder Used: <span className="font-semibold">{out.actualEncoderLabel || "Unknown"}</span>
        </p>
        {out.didFallbackToCpu && <p className="text-amber-500">Fallback applied: GPU unavailable, used CPU.</p>}
      </div>
      {playersShown && state.path && out.path && (
        <div className="grid w-full grid-cols-1 gap-4 md:grid-cols-2">
          {[
            ["Before", state.path],
            ["After", out.path],
          ].map(([caption, src]) => (
            <figure key={caption} className="flex flex-col gap-2">
              <video controls src={src} className="w-full rounded-xl bg-black" />
              <figcaption className="text-center text-sm font-medium">{caption}</figcaption>
            </figure>
          ))}
        </div>
      )}
    </motion.div>
  );
}

/** Moves the output to a place the user chooses. */
export function SaveVideoButton() {
  const { state } = useSnapshot(videoJobStore);
  const out = state.compressedVideo;
  if (!out) return null;

  const save = async () => {
    const target = videoJobStore.state.compressedVideo;
    if (!target) return;
    try {
      const chosen = await showSaveDialog({
        title: "Choose location to save the compressed video.",
        defaultPath: `kestrelshrink-${target.fileNameToDisplay}`,
      });
      if (!chosen) return;
      target.isSaving = true;
      target.isSaved = false;
      await moveFile(target.pathRaw ?? "", chosen);
      // The output now lives at the chosen place: the "After" player follows it there.
      target.pathRaw = chosen;
      target.path = toLocalFileUrl(chosen);
      target.savedPath = chosen;
      target.isSaving = false;
      target.isSaved = true;
    } catch (error) {
      console.error("Could not save the video", error);
      toast.error("Could not save video to the given path.");
      target.isSaving = false;
      target.isSaved = false;
    }
  };

  return (
    <div className="flex items-center gap-2">
      <Button
        data-testid="save-video"
        color="success"
        variant="solid"
        size="lg"
        fullWidth
        isLoading={Boolean(out.isSaving)}
        isDisabled={Boolean(out.isSaving || out.isSaved)}
        startContent={out.isSaving ? undefined : <Icon name={out.isSaved ? "tick" : "save"} />}
        onPress={save}
      >
        {out.isSaved ? "Saved" : "Save Video"}
      </Button>
      {out.isSaved && (
        <Tooltip content="Show in File Explorer">
          <Button
            isIconOnly
            size="lg"
            aria-label="Show in File Explorer"
            onPress={() => void showItemInFileManager(out.savedPath ?? "").catch(() => undefined)}
          >
            <Icon name="fileExplorer" className="text-green-500" />
          </Button>
        </Tooltip>
      )}
    </div>
  );
}
