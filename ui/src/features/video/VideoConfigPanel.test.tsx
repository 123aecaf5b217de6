import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fake-bridge";
import { reloadVideoJobStoreForTests, startCompression, videoJobStore } from "../../stores/videoJobs";
import { VideoConfigPanel } from "./VideoConfigPanel";

const state = () => videoJobStore.state;
const config = () => videoJobStore.state.config;

beforeEach(() => {
  reloadVideoJobStoreForTests();
  Object.assign(state(), { isFileSelected: true, id: "job", dimensions: { width: 1920, height: 1080 }, fps: 30 });
});
afterEach(() => vi.useRealTimers());

const typeInto = (testId: string, value: string) => {
  const input = screen.getByTestId(testId).querySelector("input") ?? (screen.getByTestId(testId) as HTMLInputElement);
  act(() => {
    fireEvent.change(input, { target: { value } });
    fireEvent.blur(input);
  });
};

describe("configuration panel", () => {
  it("writes the quality 500 ms after the slider's last movement", async () => {
    installFakeBridge({ get_available_video_encoders: [] });
    config().shouldEnableQuality = true;
    config().quality = 50;
    render(<VideoConfigPanel footer={null} />);
    vi.useFakeTimers();
    const slider = screen.getByTestId("slider-quality").querySelector('input[type="range"]') as HTMLInputElement;
    act(() => fireEvent.change(slider, { target: { value: "20" } }));
    act(() => vi.advanceTimersByTime(400));
    act(() => fireEvent.change(slider, { target: { value: "30" } }));
    act(() => vi.advanceTimersByTime(400));
    expect(config().quality).toBe(50);
    expect(screen.getByTestId("quality-caption").textContent).toBe("Low");
    act(() => vi.advanceTimersByTime(100));
    expect(config().quality).toBe(30);
  });

  it("sends the value the slider shows when the start comes within 500 ms of its movement", async () => {
    const fake = installFakeBridge({
      get_available_video_encoders: [],
      compress_video: { fileName: "job.mp4", filePath: "/assets/job.mp4", actualEncoder: "libx264", actualEncoderLabel: "CPU", didFallbackToCpu: false },
      get_file_metadata: { path: "/assets/job.mp4", fileName: "job.mp4", mimeType: "video/mp4", extension: "mp4", size: 10 },
    });
    Object.assign(state(), { pathRaw: "/v/a.mp4", fileName: "a.mp4", sizeInBytes: 5000 });
    config().shouldEnableQuality = true;
    config().quality = 50;
    render(<VideoConfigPanel footer={null} />);
    const slider = screen.getByTestId("slider-quality").querySelector('input[type="range"]') as HTMLInputElement;
    act(() => fireEvent.change(slider, { target: { value: "30" } }));
    await act(() => startCompression());
    expect(fake.argsOf("compress_video")[0]).toMatchObject({ quality: 30 });
    expect(config().quality).toBe(30);
    expect(state().isCompressionSuccessful).toBe(true);
    expect((screen.getByTestId("slider-quality").querySelector('input[type="range"]') as HTMLInputElement).value).toBe("30");
  });

  it("keeps typed dimensions when the panel is shown again, and shows them without separators", async () => {
    installFakeBridge({ get_available_video_encoders: [] });
    config().shouldEnableCustomDimensions = true;
    const first = render(<VideoConfigPanel footer={null} />);
    await waitFor(() => expect(config().customDimensions).toEqual([1920, 1080]));
    const field = (id: string) => screen.getByTestId(id).querySelector("input") ?? (screen.getByTestId(id) as HTMLInputElement);
    expect(field("input-width").value).toBe("1920");
    typeInto("input-width", "1280");
    first.unmount();
    render(<VideoConfigPanel footer={null} />);
    await act(async () => undefined);
    expect(config().customDimensions).toEqual([1280, 720]);
    expect([field("input-width").value, field("input-height").value]).toEqual(["1280", "720"]);
  });

  it("resets the dimensions to the crop when it changes and keeps the aspect of the base", async () => {
    installFakeBridge({ get_available_video_encoders: [] });
    config().shouldEnableCustomDimensions = true;
    render(<VideoConfigPanel footer={null} />);
    await waitFor(() => expect(config().customDimensions).toEqual([1920, 1080]));
    typeInto("input-width", "1280");
    expect(config().customDimensions).toEqual([1280, 720]);
    act(() => {
      config().shouldTransformVideo = true;
      config().transformVideoConfig = {
        transforms: { crop: { top: 0, left: 0, width: 1000, height: 500 }, rotate: 0, flip: { horizontal: false, vertical: false } },
        transformsHistory: [],
      };
    });
    await waitFor(() => expect(config().customDimensions).toEqual([1000, 500]));
    typeInto("input-width", "500");
    expect(config().customDimensions).toEqual([500, 250]);
    typeInto("input-width", "0");
    expect(config().customDimensions).toEqual([500, 250]);
  });

  it("offers Auto first and the back end's encoders after it", async () => {
    const fake = installFakeBridge({
      get_available_video_encoders: [{ id: "libx264", label: "CPU (libx264)", isHardware: false }],
    });
    render(<VideoConfigPanel footer={null} />);
    await waitFor(() => expect(fake.argsOf("get_available_video_encoders")).toEqual([{}]));
    // The kit mirrors its items in a hidden native select.
    const labels = () =>
      Array.from(document.querySelectorAll("select"))
        .map((select) => Array.from(select.options).map((o) => o.textContent).filter(Boolean))
        .find((texts) => texts.includes("Auto (Recommended)"));
    await waitFor(() => expect(labels()).toEqual(["Auto (Recommended)", "CPU (libx264)"]));
  });

  it("disables every control once a compression runs", () => {
    installFakeBridge({ get_available_video_encoders: [] });
    state().isCompressing = true;
    render(<VideoConfigPanel footer={null} />);
    for (const id of ["switch-compress", "switch-quality", "switch-dimensions", "switch-transform", "switch-fps", "switch-mute"]) {
      const input = screen.getByTestId(id).querySelector("input") as HTMLInputElement;
      expect(input.disabled, id).toBe(true);
    }
  });
});
