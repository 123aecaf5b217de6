import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Cropper, type CropperRef } from "react-advanced-cropper";
import "react-advanced-cropper/dist/style.css";
import { useSnapshot } from "valtio";
import { Icon } from "../../components/ui/Icon";
import { Button, Tooltip } from "../../components/ui/kit";
import { registerPendingEdit, videoJobStore } from "../../stores/videoJobs";
import { transformDebounceMs } from "./logic";
import { appendStep, settleEditorState } from "./transforms";

const config = () => videoJobStore.state.config;
const editableNow = () => !videoJobStore.state.isCompressing && !videoJobStore.state.isCompressionSuccessful;

function toPngUrl(canvas: HTMLCanvasElement): Promise<string | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => resolve(blob ? URL.createObjectURL(blob) : null), "image/png");
    } catch (error) {
      console.error("Could not render the transform preview", error);
      resolve(null);
    }
  });
}

// Each settle renders a preview; only the newest one may be stored.
let previewGeneration = 0;

/** Crop, rotate and flip of the thumbnail; every settled change is recorded in the job's config. */
export function TransformEditor() {
  const { state } = useSnapshot(videoJobStore);
  const cropper = useRef<CropperRef>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  // The config a change waits to be written into; null when nothing waits.
  const pending = useRef<ReturnType<typeof config> | null>(null);
  // The tools wait for the picture: an edit made before it is shown would be recorded in the
  // history but never reach the editor, and the crop settled later would not match it.
  const [ready, setReady] = useState(false);
  // The stored transforms this editor starts from; later edits come from the editor itself.
  const start = useRef(videoJobStore.state.config.transformVideoConfig?.transforms);
  // The editor keeps the video's own thumbnail: once a job runs, the page shows the edited
  // preview in its place, which must not become the editor's picture while it closes.
  const editable = !state.isCompressing && !state.isCompressionSuccessful;
  const source = useRef(state.thumbnailPath);
  if (editable) source.current = state.thumbnailPath;

  /** Writes the editor's state into the config the change was made for: the crop, the
   * transforms and the history at once, the preview when it is rendered. */
  const settle = (): Promise<void> => {
    clearTimeout(timer.current);
    const target = pending.current;
    pending.current = null;
    const editor = cropper.current;
    const editorState = editor?.getState();
    // Transform switched off or another video since the change: the edit is gone.
    if (!target || target !== config() || !target.shouldTransformVideo) return Promise.resolve();
    if (!editor || !editorState || !editorState.coordinates) return Promise.resolve();
    const canvas = editor.getCanvas();
    const previous = target.transformVideoConfig?.previewUrl;
    if (previous) URL.revokeObjectURL(previous);
    const { top, left, width, height } = editorState.coordinates;
    settleEditorState(target, {
      crop: { top, left, width, height },
      rotate: editorState.transforms.rotate,
      flip: { horizontal: editorState.transforms.flip.horizontal, vertical: editorState.transforms.flip.vertical },
    });
    const settled = target.transformVideoConfig;
    const generation = ++previewGeneration;
    if (!canvas) return Promise.resolve();
    return toPngUrl(canvas).then((url) => {
      if (!url) return;
      // A newer settle, or the edit is gone: this picture no longer belongs to the history.
      if (generation !== previewGeneration || config() !== target || target.transformVideoConfig !== settled || !settled) {
        URL.revokeObjectURL(url);
        return;
      }
      settled.previewUrl = url;
    });
  };
  const settleRef = useRef(settle);
  settleRef.current = settle;

  // A change still waiting is written when the editor closes (a page change) or a job starts,
  // so the history and the crop always describe the same picture.
  useEffect(() => registerPendingEdit(() => (pending.current ? settleRef.current() : undefined)), []);
  useLayoutEffect(
    () => () => {
      if (pending.current) void settleRef.current();
      clearTimeout(timer.current);
    },
    [],
  );

  const changed = () => {
    if (!editableNow()) return;
    clearTimeout(timer.current);
    pending.current = config();
    timer.current = setTimeout(() => void settle(), transformDebounceMs);
  };

  const resetZoom = () => cropper.current?.zoomImage({ factor: 0, center: { left: 0, top: 0 } });
  const rotateLeft = () => {
    if (!editableNow()) return;
    cropper.current?.rotateImage(-90);
    appendStep(config(), { type: "rotate", value: -90 });
    resetZoom();
  };
  const flip = (horizontal: boolean) => {
    if (!editableNow()) return;
    cropper.current?.flipImage(horizontal, !horizontal);
    appendStep(config(), { type: "flip", value: { horizontal, vertical: !horizontal } });
  };
  const expand = () => {
    const area = cropper.current?.getVisibleArea();
    if (area) cropper.current?.setCoordinates({ top: 0, left: 0, width: area.width, height: area.height });
  };

  const stored = start.current;
  const tools = [
    { label: "Rotate Left", icon: "rotateLeft", tone: "text-blue-500", press: rotateLeft },
    { label: "Flip Vertical", icon: "flipVertical", tone: "text-purple-500", press: () => flip(false) },
    { label: "Flip Horizontal", icon: "flipHorizontal", tone: "text-pink-500", press: () => flip(true) },
    { label: "Reset Zoom", icon: "resetZoom", tone: "text-green-500", press: resetZoom },
    { label: "Expand", icon: "expand", tone: "text-orange-500", press: expand },
  ] as const;

  return (
    <div data-testid="transform-editor" className="flex w-full flex-col items-center gap-3">
      <Cropper
        ref={cropper}
        src={source.current ?? undefined}
        // The picture is shown as an image only: the page may not fetch it (and a thumbnail has
        // no orientation of its own to read).
        checkOrientation={false}
        className="h-[45vh] max-h-[60vh] w-full max-w-[65vw] 2xl:max-w-[80vw]"
        stencilProps={{ grid: true }}
        defaultCoordinates={
          stored && stored.crop.width > 0 && stored.crop.height > 0
            ? { left: stored.crop.left, top: stored.crop.top, width: stored.crop.width, height: stored.crop.height }
            : ({ imageSize }: { imageSize: { width: number; height: number } }) => ({
                left: 0,
                top: 0,
                width: imageSize.width,
                height: imageSize.height,
              })
        }
        defaultTransforms={{
          rotate: stored?.rotate ?? 0,
          flip: { horizontal: stored?.flip?.horizontal ?? false, vertical: stored?.flip?.vertical ?? false },
        }}
        onChange={changed}
        onReady={() => {
          setReady(true);
          changed();
        }}
      />
      <div className="flex items-center gap-1 rounded-xl bg-white/90 p-1 shadow dark:bg-slate-900/90">
        {tools.map((t, i) => (
          <div key={t.label} className="flex items-center gap-1">
            {i > 0 && <span className="h-6 w-px bg-slate-200 dark:bg-slate-700" />}
            <Tooltip content={t.label}>
              <Button isIconOnly variant="light" aria-label={t.label} isDisabled={!ready} onPress={t.press}>
                <Icon name={t.icon} size={25} className={t.tone} />
              </Button>
            </Tooltip>
          </div>
        ))}
      </div>
    </div>
  );
}
