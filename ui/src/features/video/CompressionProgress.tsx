import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useSnapshot } from "valtio";
import { ImageWithFallback } from "../../components/ui/ImageWithFallback";
import { Button } from "../../components/ui/kit";
import { emitEventTo, listenEvent } from "../../lib/bridge";
import { CompressionEvent, type VideoCompressionProgress } from "../../lib/client";
import { abandonRunningJob, progressPercent, timeTravel, videoJobStore } from "../../stores/videoJobs";

const radius = 45;
const circumference = 2 * Math.PI * radius;
// The share of the ring that turns while the length of the job is unknown.
const endlessArc = 0.3;

/** The work area while a compression runs. Everything that moves on its own (glow, dots, the
 * endless ring and bar) is painted once and then only turned, scaled or faded: CSS animations of
 * transform and opacity, which the compositor runs without the page's script or a new paint.
 * The ring and the bar move only when progress arrives. */
export function CompressionProgressView() {
  const { state } = useSnapshot(videoJobStore);
  const progress = state.compressionProgress;
  const known = state.videDurationRaw != null;
  return (
    <div data-testid="compression-progress" className="flex flex-col items-center gap-8 py-6">
      <div className="relative h-80 w-80">
        <div data-testid="progress-glow" className="progress-glow pointer-events-none absolute -inset-4" />
        <svg
          viewBox="0 0 100 100"
          className={known ? "absolute inset-0 h-full w-full -rotate-90" : "progress-turn absolute inset-0 h-full w-full"}
        >
          <defs>
            <linearGradient id="progress-gradient" x1="0%" y1="0%" x2="100%" y2="100%">
              <stop offset="0%" stopColor="#3B82F6" />
              <stop offset="50%" stopColor="#8B5CF6" />
              <stop offset="100%" stopColor="#EC4899" />
            </linearGradient>
          </defs>
          <circle cx="50" cy="50" r={radius} fill="none" stroke="currentColor" strokeWidth={2} className="text-slate-200 dark:text-slate-800" />
          <circle
            data-testid="progress-ring"
            cx="50"
            cy="50"
            r={radius}
            fill="none"
            stroke="url(#progress-gradient)"
            strokeWidth={3}
            strokeLinecap="round"
            strokeDasharray={known ? circumference : `${circumference * endlessArc} ${circumference}`}
            className={known ? "progress-ring" : undefined}
            style={known ? { strokeDashoffset: circumference * (1 - progress / 100) } : undefined}
          />
        </svg>
        <div className="absolute inset-8 overflow-hidden rounded-full">
          <ImageWithFallback
            src={state.thumbnailPath ?? undefined}
            alt="video to compress"
            removeWrapper
            radius="full"
            className="h-full w-full object-cover"
          />
        </div>
      </div>
      <div className="w-full max-w-md rounded-2xl border border-slate-200 bg-white p-6 text-center shadow-sm dark:border-slate-800 dark:bg-slate-900">
        <div className="mb-3 flex justify-center gap-1.5">
          {[0, 1, 2].map((i) => (
            <span key={i} className="progress-dot h-2 w-2 rounded-full bg-primary" style={{ animationDelay: `${i * 0.2}s` }} />
          ))}
        </div>
        <p className="text-lg font-semibold">
          {state.config.shouldDisableCompression ? "Converting Video" : "Compressing Video"}
        </p>
        <p data-testid="progress-text" className="mt-1 text-3xl font-bold">
          {progress > 0 ? `${progress.toFixed(1)}%` : "Initializing..."}
        </p>
        <div className="mt-4 h-2 overflow-hidden rounded-full bg-slate-200 dark:bg-slate-800">
          <div
            data-testid="progress-bar"
            className={
              known
                ? "h-full w-full origin-left rounded-full bg-gradient-to-r from-blue-500 via-violet-500 to-pink-500 transition-transform duration-500"
                : "progress-fill h-full w-full origin-left rounded-full bg-gradient-to-r from-blue-500 via-violet-500 to-pink-500"
            }
            style={known ? { transform: `scaleX(${progress / 100})` } : undefined}
          />
        </div>
        <p className="mt-4 text-sm text-slate-500 dark:text-slate-400">
          {state.config.convertToExtension === "webm" ? (
            <span className="text-amber-500">⚠️ WebM conversion may take longer than other formats</span>
          ) : (
            "Please wait while we process your video..."
          )}
        </p>
      </div>
    </div>
  );
}

type Unlisten = () => Promise<void>;

// The button takes the place of "Start Compression": the second click of a double click on that
// button must not count as a press of this one.
export const cancelArmDelayMs = 500;

/** Follows the job's progress events and cancels it on a confirmed second press. */
export function CancelCompressionButton() {
  const { state } = useSnapshot(videoJobStore);
  const [confirming, setConfirming] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const unlistenRef = useRef<Unlisten | null>(null);
  const shownAt = useRef(Date.now());
  const durationMs = state.videoDurationMilliseconds;
  const id = state.id;

  useEffect(() => {
    if (!durationMs || durationMs <= 0 || cancelling) return;
    let live = true;
    listenEvent<VideoCompressionProgress>(CompressionEvent.update, (e) => {
      const s = videoJobStore.state;
      if (!e.payload || e.payload.videoId !== s.id) return;
      const p = progressPercent(e.payload.currentDuration, s.videoDurationMilliseconds);
      if (p !== null) s.compressionProgress = p;
    })
      .then((unlisten) => {
        if (live) unlistenRef.current = unlisten;
        else void unlisten().catch(() => undefined);
      })
      .catch((error) => console.error("Could not follow the compression", error));
    return () => {
      live = false;
      const unlisten = unlistenRef.current;
      unlistenRef.current = null;
      if (unlisten) void unlisten().catch(() => undefined);
    };
  }, [durationMs, id, cancelling]);

  const onPress = async () => {
    if (Date.now() - shownAt.current < cancelArmDelayMs) return;
    if (!confirming) {
      setConfirming(true);
      return;
    }
    setConfirming(false);
    setCancelling(true);
    try {
      await emitEventTo("main", CompressionEvent.cancel, { videoId: videoJobStore.state.id });
      // A job that succeeded while the cancel was on its way keeps its result: it is counted
      // in the statistics and its file can be saved.
      if (abandonRunningJob()) timeTravel("beforeCompressionStarted");
    } catch (error) {
      console.error("Could not cancel the compression", error);
      toast.error("Cannot cancel compression at this point.");
    }
  };

  return (
    <Button
      data-testid="cancel-compression"
      color="danger"
      size="lg"
      variant={confirming ? "solid" : "flat"}
      fullWidth
      isLoading={cancelling}
      isDisabled={cancelling}
      onPress={onPress}
    >
      {cancelling ? "Cancelling..." : confirming ? "Confirm Cancel" : "Cancel"}
    </Button>
  );
}
