import { render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fake-bridge";
import { press as click } from "../../test/press";
import { BatchImagesPage } from "./BatchImagesPage";
import { BatchVideosPage } from "./BatchVideosPage";

vi.mock("../../components/layout/AppLayout", () => ({
  AppLayout: ({ children }: { children: ReactNode }) => <div>{children}</div>,
}));
const toasts = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: toasts }));

const entry = (name: string, isDirectory = false) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false });

function backEnd(replies: Record<string, unknown> = {}) {
  const outputs = new Set<string>();
  return installFakeBridge({
    "plugin:dialog|open": "/in",
    "plugin:fs|read_dir": [entry("a.png"), entry("b.jpg"), entry("notes.txt"), entry("c.gif", true)],
    get_file_metadata: ({ filePath }: { filePath: string }) => {
      if (filePath.startsWith("/in/Kestrelshrink Output/") && !outputs.has(filePath)) throw "No such file";
      return { path: filePath, fileName: "x", mimeType: "x", extension: "x", size: 2000 };
    },
    create_directory: null,
    compress_image: ({ imagePath }: { imagePath: string }) => ({
      fileName: "img_x.webp",
      filePath: `/assets/${imagePath.split("/").pop()}`,
      originalSize: 2000,
      compressedSize: 500,
    }),
    move_file: ({ to }: { to: string }) => {
      outputs.add(to);
      return null;
    },
    get_available_video_encoders: [],
    ...replies,
  });
}

const statuses = () => screen.getAllByTestId("batch-row").map((r) => r.dataset.status);

beforeEach(() => Object.values(toasts).forEach((f) => f.mockReset()));

describe("batch images page", () => {
  it("lists the folder's images, runs them into the output folder and counts the result", async () => {
    const fake = backEnd();
    render(<BatchImagesPage />);
    expect((screen.getByTestId("start-batch") as HTMLButtonElement).disabled).toBe(true);
    await click(screen.getByTestId("select-folder"));
    await waitFor(() => expect(toasts.success).toHaveBeenCalledWith("Found 2 image(s)"));
    expect(fake.argsOf("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Select folder containing images" } },
    ]);
    expect(screen.getByTestId("select-folder").textContent).toContain("Change Folder");
    await click(screen.getByTestId("start-batch"));
    await waitFor(() => expect(toasts.success).toHaveBeenCalledWith("Batch compression completed! 2/2 images processed."));
    expect(statuses()).toEqual(["completed", "completed"]);
    expect(fake.argsOf("create_directory")).toEqual([{ path: "/in/Kestrelshrink Output" }]);
    expect(fake.argsOf("move_file").map((a) => (a as { to: string }).to)).toEqual([
      "/in/Kestrelshrink Output/a.webp",
      "/in/Kestrelshrink Output/b.webp",
    ]);
    expect(screen.getByText("75.0%")).toBeTruthy();
    expect((screen.getByTestId("start-batch") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["a folder without images", { "plugin:fs|read_dir": [entry("notes.txt")] }, "No image files found in the selected folder"],
    ["a listing that fails", { "plugin:fs|read_dir": () => Promise.reject("forbidden path: /in") }, "Failed to scan folder"],
    ["a dialog that fails", { "plugin:dialog|open": () => Promise.reject("no display") }, "Failed to select folder"],
  ])("%s leaves the list empty with a toast", async (_, replies, text) => {
    backEnd(replies);
    render(<BatchImagesPage />);
    await click(screen.getByTestId("select-folder"));
    await waitFor(() => expect(toasts.error).toHaveBeenCalledWith(text));
    expect(screen.queryAllByTestId("batch-row")).toEqual([]);
  });

  it("ends at once when the output folder cannot be made", async () => {
    backEnd({ create_directory: () => Promise.reject("Permission denied") });
    render(<BatchImagesPage />);
    await click(screen.getByTestId("select-folder"));
    await waitFor(() => expect(screen.getAllByTestId("batch-row")).toHaveLength(2));
    await click(screen.getByTestId("start-batch"));
    await waitFor(() => expect(toasts.error).toHaveBeenCalledWith("Failed to create output folder"));
    expect(statuses()).toEqual(["pending", "pending"]);
    expect(screen.getByTestId("start-batch").textContent).toBe("Start Batch");
  });
});

describe("batch videos page", () => {
  it("sends every row with the defaults' settings and its own video id", async () => {
    localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ quality: 80, outputFormat: "mkv", shouldMuteVideo: true }));
    const fake = backEnd({
      "plugin:fs|read_dir": [entry("A.MP4"), entry("b.mov"), entry("c.mkv", true)],
      compress_video: ({ videoId }: { videoId: string }) => ({
        fileName: `${videoId}.mkv`,
        filePath: `/assets/${videoId}.mkv`,
        actualEncoder: "libx264",
        actualEncoderLabel: "CPU (libx264)",
        didFallbackToCpu: false,
      }),
    });
    render(<BatchVideosPage />);
    await click(screen.getByTestId("select-folder"));
    await waitFor(() => expect(toasts.success).toHaveBeenCalledWith("Found 2 video(s)"));
    await click(screen.getByTestId("start-batch"));
    await waitFor(() => expect(toasts.success).toHaveBeenCalledWith("Batch compression completed! 2/2 videos processed."));
    expect(fake.argsOf("compress_video")).toEqual(
      ["/in/A.MP4", "/in/b.mov"].map((videoPath, i) => ({
        videoPath,
        convertToExtension: "mkv",
        presetName: "ironclad",
        videoId: `batch-${i}`,
        preferredEncoder: "auto",
        shouldMuteVideo: true,
        quality: 80,
      })),
    );
    expect(screen.getByTestId("completed-items").textContent).toBe("Completed: 2");
  });
});

describe("batch videos encoder select", () => {
  const shownValue = (testId: string) => screen.getByTestId(testId).closest("[data-slot=base]")?.querySelector("[data-slot=value]")?.textContent;
  const vaapi = [{ id: "h264_vaapi", label: "VAAPI (GPU)", isHardware: true }];

  it.each([
    ["the CPU choice while the list loads", "cpu", () => new Promise(() => undefined), "CPU (libx264)"],
    ["the CPU choice when the list fails", "cpu", () => Promise.reject("ffmpeg not found"), "CPU (libx264)"],
    ["a listed encoder once the list is in", "h264_vaapi", () => vaapi, "VAAPI (GPU)"],
    ["an encoder the list no longer holds", "h264_nvenc", () => vaapi, "h264_nvenc"],
  ])("shows %s", async (_n, stored, encoders, shown) => {
    localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ preferredEncoder: stored }));
    const warn = vi.spyOn(console, "warn");
    backEnd({ get_available_video_encoders: encoders });
    render(<BatchVideosPage />);
    await waitFor(() => expect(shownValue("batch-encoder")).toBe(shown));
    expect(warn.mock.calls.flat().join(" ")).not.toMatch(/not present/);
  });
});
