import { act, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fake-bridge";
import { press } from "../../test/press";
import { statsStore } from "../../stores/stats";
import { intakeVideo, reloadVideoJobStoreForTests, startCompression, takeSnapshot, videoJobStore } from "../../stores/videoJobs";
import { CancelCompressionButton, CompressionProgressView, cancelArmDelayMs } from "./CompressionProgress";
import { CompressionResultView, SaveVideoButton } from "./CompressionResult";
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
  vi.useRealTimers();
});

/** The cancel button takes presses once it has been shown for a moment. */
const armed = () => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(Date.now() + cancelArmDelayMs + 1);
};

/** A reply that waits until the test releases it. */
function held<T>(value: T) {
  let release!: () => void;
  const answered = new Promise<T>((resolve) => (release = () => resolve(value)));
  return { reply: () => answered, release };
}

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
    armed();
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
    armed();
    const button = screen.getByTestId("cancel-compression");
    await press(button);
    await press(button);
    expect(toasts.error).toHaveBeenCalledWith("Cannot cancel compression at this point.");
    expect(state().isCompressing).toBe(true);
    expect(button.textContent).toContain("Cancelling...");
  });

  it("does not take the second click of a double click on Start as its first press", async () => {
    installFakeBridge();
    runningJob(10_000);
    render(<CancelCompressionButton />);
    const button = screen.getByTestId("cancel-compression");
    await press(button);
    expect(button.textContent).toBe("Cancel");
    armed();
    await press(button);
    expect(button.textContent).toBe("Confirm Cancel");
  });

  it("marks a cancelled job not completed; its late answer leaves the next run's entry alone", async () => {
    const video = "/videos/a.mp4";
    const runs: { release: () => void; reject: (e: unknown) => void }[] = [];
    installFakeBridge({
      get_file_metadata: { path: video, fileName: "a.mp4", mimeType: "video/mp4", extension: "mp4", size: 5000 },
      get_video_info: { duration: "00:00:10.00", dimensions: [320, 180], fps: 25 },
      generate_video_thumbnail: { id: "job", fileName: "job.jpg", filePath: "/assets/job.jpg" },
      compress_video: () => new Promise((release, reject) => runs.push({ release: () => release(null), reject })),
    });
    statsStore.recentActivities = [];
    await intakeVideo(video);
    const first = startCompression();
    await waitFor(() => expect(runs).toHaveLength(1));
    const view = render(<CancelCompressionButton />);
    armed();
    await press(screen.getByTestId("cancel-compression"));
    await press(screen.getByTestId("cancel-compression"));
    expect(state().isCompressing).toBe(false);
    expect(statsStore.recentActivities.map((e) => e.status)).toEqual(["failed"]);
    view.unmount();

    // The same video again: a new entry of the same id, then the first run's "CANCELLED".
    void startCompression();
    await waitFor(() => expect(runs).toHaveLength(2));
    await act(async () => {
      runs[0].reject("CANCELLED");
      await first;
    });
    expect(statsStore.recentActivities.map((e) => [e.id, e.status])).toEqual([
      ["job", "processing"],
      ["job", "failed"],
    ]);
    expect(state().isCompressing).toBe(true);
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it("keeps a success that lands while the cancel is on its way: shown, saveable and counted", async () => {
    const video = "/videos/a.mp4";
    const job = held({ fileName: "j.mp4", filePath: "/assets/j.mp4", actualEncoder: "libx264", actualEncoderLabel: "CPU", didFallbackToCpu: false });
    const cancel = held(null);
    installFakeBridge({
      get_file_metadata: (a: { filePath: string }) =>
        a.filePath === video
          ? { path: video, fileName: "a.mp4", mimeType: "video/mp4", extension: "mp4", size: 5000 }
          : { path: a.filePath, fileName: "j.mp4", mimeType: "video/mp4", extension: "mp4", size: 2000 },
      get_video_info: { duration: "00:00:10.00", dimensions: [320, 180], fps: 25 },
      generate_video_thumbnail: { id: "job", fileName: "job.jpg", filePath: "/assets/job.jpg" },
      compress_video: job.reply,
      "plugin:event|emit_to": cancel.reply,
    });
    statsStore.recentActivities = [];
    statsStore.filesProcessed = 0;
    await intakeVideo(video);
    const run = startCompression();
    await waitFor(() => expect(state().isCompressing).toBe(true));
    render(<CancelCompressionButton />);
    armed();
    const button = screen.getByTestId("cancel-compression");
    await press(button);
    await press(button);
    await act(async () => {
      job.release();
      await run;
    });
    await act(async () => cancel.release());
    expect(state()).toMatchObject({ isCompressing: false, isCompressionSuccessful: true });
    expect(state().compressedVideo?.pathRaw).toBe("/assets/j.mp4");
    expect(statsStore.recentActivities[0]).toMatchObject({ id: "job", status: "completed" });
  });
});

describe("progress view", () => {
  const ringLength = 2 * Math.PI * 45;
  it.each([
    ["a known length at 25 %", 10_000, 25, "25.0%", ringLength * 0.75, "scaleX(0.25)"],
    ["a known length before the first event", 10_000, 0, "Initializing...", ringLength, "scaleX(0)"],
    ["an unknown length", null, 0, "Initializing...", null, ""],
  ])("with %s shows its percentage on the ring and the bar", (_, durationMs, percent, text, offset, bar) => {
    runningJob(durationMs);
    state().compressionProgress = percent;
    render(<CompressionProgressView />);
    expect(screen.getByTestId("progress-text").textContent).toBe(text);
    const ring = screen.getByTestId("progress-ring");
    if (offset === null) {
      // The ring turns, the bar stretches: both on their own, without the page redrawing them.
      expect(ring.closest("svg")!.classList.contains("progress-turn")).toBe(true);
      expect(screen.getByTestId("progress-bar").classList.contains("progress-fill")).toBe(true);
    } else {
      expect(parseFloat(ring.style.strokeDashoffset)).toBeCloseTo(offset, 3);
      expect(screen.getByTestId("progress-bar").style.transform).toBe(bar);
    }
  });
});

describe("result", () => {
  it("plays the saved file in the After player once the output is saved", async () => {
    const fake = installFakeBridge({ "plugin:dialog|save": "/home/u/kept.mp4", move_file: null });
    Object.assign(state(), {
      isFileSelected: true,
      isCompressionSuccessful: true,
      path: "asset://localhost/source",
      sizeInBytes: 5000,
      compressedVideo: {
        fileName: "job.mp4",
        fileNameToDisplay: "a.mp4",
        pathRaw: "/assets/job.mp4",
        path: "asset://localhost/%2Fassets%2Fjob.mp4",
        mimeType: "video/mp4",
        sizeInBytes: 2000,
        size: "2 kB",
        extension: "mp4",
        actualEncoder: "libx264",
        actualEncoderLabel: "CPU",
        didFallbackToCpu: false,
      },
    });
    render(
      <>
        <CompressionResultView />
        <SaveVideoButton />
      </>,
    );
    // The result first; the players, which hold the page while the media framework loads, after.
    expect(screen.getByText("Compression Successful!")).toBeTruthy();
    expect(document.querySelectorAll("video")).toHaveLength(0);
    await press(screen.getByTestId("save-video"));
    await waitFor(() => expect(screen.getByTestId("save-video").textContent).toContain("Saved"));
    expect(fake.argsOf("move_file")).toEqual([{ from: "/assets/job.mp4", to: "/home/u/kept.mp4" }]);
    const players = await waitFor(() => {
      const found = Array.from(document.querySelectorAll("video")).map((v) => v.getAttribute("src"));
      expect(found).toHaveLength(2);
      return found;
    });
    expect(players).toEqual(["asset://localhost/source", "asset://localhost/%2Fhome%2Fu%2Fkept.mp4"]);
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
