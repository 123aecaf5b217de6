import { expect, it } from "vitest";
import { encoderChoices } from "./encoders";

it.each([
  ["an empty list", [], ["Auto (Recommended)", "CPU (libx264)"]],
  ["CPU and a hardware encoder", [
    { id: "cpu", label: "CPU (libx264)" },
    { id: "h264_videotoolbox", label: "Apple VideoToolbox (GPU)" },
  ], ["Auto (Recommended)", "CPU (libx264)", "Apple VideoToolbox (GPU)"]],
  ["a hardware encoder only", [{ id: "h264_videotoolbox", label: "Apple VideoToolbox (GPU)" }],
    ["Auto (Recommended)", "CPU (libx264)", "Apple VideoToolbox (GPU)"]],
  ["an id listed twice", [{ id: "cpu", label: "CPU (libx264)" }, { id: "cpu", label: "CPU again" }],
    ["Auto (Recommended)", "CPU (libx264)"]],
])("the encoder choices for %s", (_n, available, labels) => {
  expect(encoderChoices(available).map((c) => c.label)).toEqual(labels);
});
