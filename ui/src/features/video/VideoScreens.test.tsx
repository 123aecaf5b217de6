import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fake-bridge";
import { press } from "../../test/press";
import { reloadVideoJobStoreForTests, takeSnapshot, videoJobStore } from "../../stores/videoJobs";
import { CancelCompressionButton } from "./CompressionProgress";
import { TransformEditor } from "./TransformEditor";
import { VideoDropZone } from "./VideoDropZone";

const toasts = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: toasts }));


const state = () => videoJobStore.state;
const listens = (fake: ReturnType<typeof installFakeBridge>) =>
  fake.argsOf("plugin:event|listen").map((a) => (a as { event: string }).event);

beforeEach(() => {
  Object.values(toasts).forEach((f) => f.mockReset());
  reloadVideoJobStoreForTests();
});

function runningJob(durationMs: number | null) {
  Object.assign(state(), { id: "job", isFileSelected: true, fileName: "a.mp4" });
  state().config.quality = 42;
  takeSnapshot("beforeCompressionStarted");
  Object.assign(state(), { isCompressing: true, videoDurationMilliseconds: durationMs, videDurationRaw: durationMs ? "x" : null });
}

describe("progress and cancel", () => {
  it("moves the percentage only for this job's events within the duration", async () => {
    const fake = installFakeBridge();
    runningJob(10_000);
    render(<CancelCompressionButton />);
    await waitFor(() => expect(listens(fake)).toEqual(["VideoCompressionProgress"]));
    const progress = (videoId: string, currentDuration: string) =>
      act(() => fake.emit("VideoCompressionProgress", { videoId, fileName: "a", currentDuration }));
    await progress("other", "00:00:05.000000");
    expect(state().compressionProgress).toBe(0);
    await progress("job", "00:00:02.500000");
    expect(state().compressionProgress).toBe(25);
    await progress("job", "00:00:11.000000");
    await progress("job", "N/A");
    expect(state().compressionProgress).toBe(25);
  });

  it("makes no subscription without a known duration", async () => {
    const fake = installFakeBridge();
    runningJob(null);
    render(<CancelCompressionButton />);
    await act(async () => undefined);
    expect(listens(fake)).toEqual([]);
  });

  it("cancels on the second press: sends the job's id and restores the state from the start", async () => {
    const fake = installFakeBridge();
    runningJob(10_000);
    state().config.quality = 99;
    render(<CancelCompressionButton />);
    const button = screen.getByTestId("cancel-compression");
    await press(button);
    expect(button.textContent).toBe("Confirm Cancel");
    expect(fake.argsOf("plugin:event|emit_to")).toEqual([]);
    await press(button);
    expect(fake.argsOf("plugin:event|emit_to")).toEqual([
      { target: { kind: "AnyLabel", label: "main" }, event: "CancelInProgressCompression", payload: { videoId: "job" } },
    ]);
    expect(state().isCompressing).toBe(false);
    expect(state().config.quality).toBe(42);
    expect(fake.argsOf("plugin:event|unlisten")).toHaveLength(1);
  });

  it("keeps the job running when the cancel cannot be sent", async () => {
    installFakeBridge({
      "plugin:event|emit_to": () => {
        throw "window not found";
      },
    });
    runningJob(10_000);
    render(<CancelCompressionButton />);
    const button = screen.getByTestId("cancel-compression");
    await press(button);
    await press(button);
    expect(toasts.error).toHaveBeenCalledWith("Cannot cancel compression at this point.");
    expect(state().isCompressing).toBe(true);
    expect(button.textContent).toContain("Cancelling...");
  });
});

describe("drop zone", () => {
  it("listens to drop, enter and leave while enabled and stops when disabled", async () => {
    const fake = installFakeBridge();
    const onFile = vi.fn();
    const view = render(<VideoDropZone disable={false} onFile={onFile} />);
    await waitFor(() => expect(listens(fake)).toEqual(["WindowDragDrop", "WindowDragEnter", "WindowDragLeave"]));
    act(() => fake.emit("WindowDragDrop", { paths: ["/v/clip.MKV"] }));
    expect(onFile).toHaveBeenCalledWith("/v/clip.MKV");
    view.rerender(<VideoDropZone disable onFile={onFile} />);
    await waitFor(() => expect(fake.argsOf("plugin:event|unlisten")).toHaveLength(3));
    expect(listens(fake)).toHaveLength(3);
  });
});

describe("transform editor", () => {
  it("records no edit before its picture is shown", async () => {
    installFakeBridge();
    Object.assign(state(), { id: "job", isFileSelected: true, thumbnailPath: null });
    state().config.shouldTransformVideo = true;
    render(<TransformEditor />);
    const rotate = screen.getByRole("button", { name: "Rotate Left" });
    expect(rotate.hasAttribute("disabled")).toBe(true);
    await press(rotate);
    expect(state().config.transformVideoConfig).toBeUndefined();
  });
});
