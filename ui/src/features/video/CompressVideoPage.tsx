import { Spinner } from "@heroui/react";
import { AnimatePresence, motion } from "framer-motion";
import type { ReactNode } from "react";
import { useSnapshot } from "valtio";
import { AppLayout } from "../../components/layout/AppLayout";
import { Icon } from "../../components/ui/Icon";
import { ImageWithFallback } from "../../components/ui/ImageWithFallback";
import { Button, CodeChip, Tooltip } from "../../components/ui/kit";
import { VideoFilePicker } from "../../lib/client";
import { intakeVideo, resetProxy, startCompression, videoJobStore } from "../../stores/videoJobs";
import { CancelCompressionButton, CompressionProgressView } from "./CompressionProgress";
import { CompressionResultView, SaveVideoButton } from "./CompressionResult";
import { shortFileName } from "./logic";
import { TransformEditor } from "./TransformEditor";
import { VideoConfigPanel } from "./VideoConfigPanel";
import { VideoDropZone } from "./VideoDropZone";

const picker = VideoFilePicker({ success: ({ filePath }) => void intakeVideo(filePath) });

function PickerScreen() {
  return (
    <motion.div
      role="button"
      tabIndex={0}
      data-testid="video-picker"
      aria-label="Start New Compression"
      onClick={() => void picker.onClick()}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          void picker.onClick();
        }
      }}
      initial={{ opacity: 0, scale: 0.9 }}
      animate={{ opacity: 1, scale: 1 }}
      transition={{ duration: 0.4 }}
      className="flex min-h-[60vh] cursor-pointer flex-col items-center justify-center gap-4 rounded-3xl border-2 border-dashed border-slate-300 bg-white p-12 text-center transition-colors hover:border-primary dark:border-slate-700 dark:bg-slate-900"
    >
      <Icon name="videoFile" size={64} className="text-primary" />
      <h1 className="text-2xl font-bold">Start New Compression</h1>
      <p className="text-slate-500 dark:text-slate-400">Drag and drop your video file here, or click to browse</p>
    </motion.div>
  );
}

function SelectedVideoHeader() {
  const { state } = useSnapshot(videoJobStore);
  if (!state.fileName) return null;
  return (
    <div className="flex items-center gap-2">
      <CodeChip size="sm" className="flex items-center gap-2 px-3 py-1">
        <Icon name="videoFile" size={20} />
        <span data-testid="selected-file-name">{shortFileName(state.fileName)}</span>
      </CodeChip>
      <Tooltip content="Cancel compression">
        <Button isIconOnly size="sm" variant="light" aria-label="Cancel compression" onPress={resetProxy}>
          <Icon name="cross" size={22} className="text-red-500" />
        </Button>
      </Tooltip>
    </div>
  );
}

function ThumbnailPicture() {
  const { state } = useSnapshot(videoJobStore);
  return (
    <ImageWithFallback
      src={state.thumbnailPath ?? undefined}
      alt="video to compress"
      removeWrapper
      className="max-h-[50vh] w-full object-contain"
    />
  );
}

function InfoCard({ label, value }: { label: string; value: ReactNode }) {
  return (
    <div data-testid={`info-${label.toLowerCase()}`} className="rounded-xl border border-slate-200 bg-white p-3 dark:border-slate-800 dark:bg-slate-900">
      <p className="text-xs font-semibold uppercase tracking-wide text-slate-500 dark:text-slate-400">{label}</p>
      <p className="mt-1 font-semibold">{value}</p>
    </div>
  );
}

function ConfigurationArea() {
  const { state } = useSnapshot(videoJobStore);
  return (
    <div className="flex flex-col gap-4">
      <SelectedVideoHeader />
      {state.config.shouldTransformVideo ? (
        <div className="flex w-full items-center justify-center overflow-hidden rounded-2xl bg-black p-3">
          <TransformEditor />
        </div>
      ) : (
        <div className="flex aspect-video w-full items-center justify-center overflow-hidden rounded-2xl bg-black">
          <ThumbnailPicture />
        </div>
      )}
      <div className="grid grid-cols-[repeat(auto-fill,minmax(8.5rem,1fr))] gap-3">
        <InfoCard label="Size" value={state.size} />
        <InfoCard label="Format" value={state.extension ? state.extension.toUpperCase() : "-"} />
        <InfoCard label="Duration" value={state.videDurationRaw ?? "-"} />
        {state.dimensions && <InfoCard label="Resolution" value={`${state.dimensions.width} × ${state.dimensions.height}`} />}
        {state.fps != null && <InfoCard label="FPS" value={state.fps} />}
      </div>
    </div>
  );
}

// The work area's change of content. Opacity and a whole transform are animations the compositor
// runs by itself (the scale alone would be stepped by script and repainted on every frame), and
// the change is kept short: one content leaves before the next enters.
const fade = {
  initial: { opacity: 0, transform: "scale(0.95)" },
  animate: { opacity: 1, transform: "scale(1)" },
  exit: { opacity: 0, transform: "scale(0.95)" },
  transition: { duration: 0.2, ease: "easeOut" },
} as const;

function JobScreen() {
  const { state } = useSnapshot(videoJobStore);
  const content = state.isCompressing ? "progress" : state.isCompressionSuccessful ? "result" : "config";
  const footer = state.isCompressing ? (
    <CancelCompressionButton />
  ) : state.isCompressionSuccessful ? (
    <>
      <SaveVideoButton />
      <Button size="lg" fullWidth onPress={resetProxy}>
        Select New Video
      </Button>
    </>
  ) : (
    <>
      <Button data-testid="start-compression" color="primary" variant="solid" size="lg" fullWidth onPress={() => void startCompression()}>
        Start Compression
      </Button>
      <Button size="lg" fullWidth onPress={resetProxy}>
        Select New Video
      </Button>
    </>
  );
  return (
    <div className="flex flex-col gap-6 lg:flex-row lg:items-start">
      <div className="min-w-0 flex-1">
        <AnimatePresence mode="wait">
          <motion.div key={content} {...fade}>
            {content === "progress" && <CompressionProgressView />}
            {content === "result" && (
              <div className="flex flex-col gap-4">
                <div className="overflow-hidden rounded-2xl bg-black">
                  <ThumbnailPicture />
                </div>
                <CompressionResultView />
              </div>
            )}
            {content === "config" && <ConfigurationArea />}
          </motion.div>
        </AnimatePresence>
      </div>
      <VideoConfigPanel footer={footer} />
    </div>
  );
}

export function CompressVideoPage() {
  const { state } = useSnapshot(videoJobStore);
  return (
    <AppLayout>
      {!state.isFileSelected ? (
        <>
          <PickerScreen />
          <VideoDropZone disable={state.isFileSelected} onFile={intakeVideo} />
        </>
      ) : state.isThumbnailGenerating ? (
        <div data-testid="thumbnail-spinner" className="flex min-h-[60vh] items-center justify-center">
          <Spinner size="lg" />
        </div>
      ) : (
        <JobScreen />
      )}
    </AppLayout>
  );
}
