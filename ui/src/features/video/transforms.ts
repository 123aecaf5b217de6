// The edit history of the transform editor, kept in the job's config.
import type { TransformStep } from "../../lib/client";
import type { CropRect, TransformVideoConfig, VideoConfig, VideoTransforms } from "../../stores/videoJobs";

export const placeholderTransforms = (): VideoTransforms => ({
  crop: { width: 0, height: 0, top: 0, left: 0 },
  flip: { horizontal: false, vertical: false },
  rotate: 0,
});

/** Adds a step at the end of the history, creating the transform config when there is none. */
export function appendStep(config: VideoConfig, step: TransformStep): void {
  if (!config.transformVideoConfig) {
    config.transformVideoConfig = { transforms: placeholderTransforms(), transformsHistory: [step] };
    return;
  }
  config.transformVideoConfig.transformsHistory = [...(config.transformVideoConfig.transformsHistory ?? []), step];
}

const sameCrop = (a: CropRect | undefined, b: CropRect) =>
  !!a && a.top === b.top && a.left === b.left && a.width === b.width && a.height === b.height;

/** Records the editor's settled state: a crop step when the rectangle moved, then the new
 * transforms; the preview of them follows when it is rendered. */
export function settleEditorState(config: VideoConfig, transforms: VideoTransforms, previewUrl?: string): TransformVideoConfig {
  const current = config.transformVideoConfig;
  const history = [...(current?.transformsHistory ?? [])];
  if (!sameCrop(current?.transforms?.crop, transforms.crop)) history.push({ type: "crop", value: { ...transforms.crop } });
  const next: TransformVideoConfig = { transforms, transformsHistory: history };
  if (previewUrl) next.previewUrl = previewUrl;
  config.transformVideoConfig = next;
  return next;
}
