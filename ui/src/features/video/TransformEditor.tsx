import { useEffect, useRef, useState } from "react";
import { Cropper, type CropperRef } from "react-advanced-cropper";
import "react-advanced-cropper/dist/style.css";
import { useSnapshot } from "valtio";
import { Icon } from "../../components/ui/Icon";
import { Button, Tooltip } from "../../components/ui/kit";
import { videoJobStore } from "../../stores/videoJobs";
import { transformDebounceMs } from "./logic";
import { appendStep, settleEditorState } from "./transforms";

const config = () => videoJobStore.state.config;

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

/** Crop, rotate and flip of the thumbnail; every settled change is recorded in the job's config. */
export function TransformEditor() {
  const { state } = useSnapshot(videoJobStore);
  const cropper = useRef<CropperRef>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  // The tools wait for the picture: an edit made before it is shown would be recorded in the
  // history but never reach the editor, and the crop settled later would not match it.
  const [ready, setReady] = useState(false);
  // The stored transforms this editor starts from; later edits come from the editor itself.
  const start = useRef(videoJobStore.state.config.transformVideoConfig?.transforms);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(timer.current);
    };
  }, []);

  const settle = async () => {
    const editor = cropper.current;
    const editorState = editor?.getState();
    if (!editor || !editorState || !editorState.coordinates) return;
    const canvas = editor.getCanvas();
    const url = canvas ? await toPngUrl(canvas) : null;
    // Transform switched off or a start while the picture was rendered: the edit is gone.
    if (!mounted.current || !config().shouldTransformVideo) {
      if (url) URL.revokeObjectURL(url);
      return;
    }
    const previous = config().transformVideoConfig?.previewUrl;
    if (previous) URL.revokeObjectURL(previous);
    const { top, left, width, height } = editorState.coordinates;
    settleEditorState(
      config(),
      {
        crop: { top, left, width, height },
        rotate: editorState.transforms.rotate,
        flip: { horizontal: editorState.transforms.flip.horizontal, vertical: editorState.transforms.flip.vertical },
      },
      url ?? "",
    );
  };

  const changed = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void settle(), transformDebounceMs);
  };

  const resetZoom = () => cropper.current?.zoomImage({ factor: 0, center: { left: 0, top: 0 } });
  const rotateLeft = () => {
    cropper.current?.rotateImage(-90);
    appendStep(config(), { type: "rotate", value: -90 });
    resetZoom();
  };
  const flip = (horizontal: boolean) => {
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
        src={state.thumbnailPath ?? undefined}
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
