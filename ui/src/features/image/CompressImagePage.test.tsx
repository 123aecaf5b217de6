import { act, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../../test/fake-bridge";
import { press as click } from "../../test/press";
import { CompressImagePage } from "./CompressImagePage";

vi.mock("../../components/layout/AppLayout", () => ({
  AppLayout: ({ children }: { children: ReactNode }) => <div>{children}</div>,
}));
const toasts = vi.hoisted(() => ({ error: vi.fn(), success: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: toasts }));


const jpeg = { path: "/p/photo.jpeg", fileName: "photo.jpeg", mimeType: "image/jpeg", extension: "jpeg", size: 1000 };
const result = { fileName: "img_abc.jpeg", filePath: "/assets/img_abc.jpeg", originalSize: 1000, compressedSize: 1000 };

/** Dialog answers in order, then the back end's replies. */
function backEnd(dialogs: unknown[], replies: Record<string, unknown> = {}) {
  const queue = [...dialogs];
  return installFakeBridge({
    "plugin:dialog|open": () => queue.shift() ?? null,
    get_file_metadata: jpeg,
    compress_image: result,
    move_file: null,
    ...replies,
  });
}

async function chooseImage() {
  render(<CompressImagePage />);
  await click(screen.getByTestId("image-picker"));
  await screen.findByTestId("image-name");
}

beforeEach(() => Object.values(toasts).forEach((f) => f.mockReset()));

describe("single image", () => {
  it("a JPEG source preselects JPG, sends jpeg and saves under the back end's name in the chosen folder", async () => {
    const fake = backEnd(["/p/photo.jpeg", "/saved"]);
    await chooseImage();
    expect(screen.getByTestId("format-jpg").getAttribute("aria-pressed")).toBe("true");
    await click(screen.getByTestId("format-png-lossless"));
    expect(screen.getByTestId("conversion-warning").textContent).toContain("Converting JPG to PNG Lossless");
    await click(screen.getByTestId("format-jpg"));
    await click(screen.getByTestId("preset-low"));
    await click(screen.getByTestId("compress-image"));
    await screen.findByTestId("image-result");
    expect(fake.argsOf("compress_image")).toEqual([{ imagePath: "/p/photo.jpeg", convertToExtension: "jpeg", quality: 60 }]);
    expect(screen.getByTestId("image-savings").textContent).toBe("+0.0%");
    await click(screen.getByTestId("save-image"));
    await waitFor(() => expect(screen.getByTestId("save-image").textContent).toContain("Saved"));
    expect(fake.argsOf("move_file")).toEqual([{ from: "/assets/img_abc.jpeg", to: "/saved/img_abc.jpeg" }]);
    expect((screen.getByTestId("save-image") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["the dialog", { "plugin:dialog|open": () => Promise.reject("dialog failed") }, "Failed to select image"],
    ["the metadata", { get_file_metadata: () => Promise.reject("no such file") }, "Failed to select image"],
  ])("a failure of %s says so and changes nothing", async (_, replies, text) => {
    backEnd(["/p/photo.jpeg"], replies);
    render(<CompressImagePage />);
    await click(screen.getByTestId("image-picker"));
    await waitFor(() => expect(toasts.error).toHaveBeenCalledWith(text));
    expect(screen.queryByTestId("image-name")).toBeNull();
  });

  it("a refused compression shows the fixed text, never the back end's", async () => {
    backEnd(["/p/photo.jpeg"], { compress_image: () => Promise.reject("Failed to read image: bad header") });
    await chooseImage();
    await click(screen.getByTestId("compress-image"));
    await waitFor(() => expect(toasts.error).toHaveBeenCalledWith("Compression failed"));
    expect(screen.queryByTestId("image-result")).toBeNull();
    expect(screen.getByTestId("compress-image").textContent).toBe("Compress Image");
  });

  it("a failed move keeps the result and lets the user try again", async () => {
    backEnd(["/p/photo.jpeg", "/saved"], { move_file: () => Promise.reject("Permission denied") });
    await chooseImage();
    await click(screen.getByTestId("compress-image"));
    await screen.findByTestId("image-result");
    await click(screen.getByTestId("save-image"));
    await waitFor(() => expect(toasts.error).toHaveBeenCalledWith("Failed to save image"));
    expect((screen.getByTestId("save-image") as HTMLButtonElement).disabled).toBe(false);
  });

  it("drops the answer of a compression whose image was removed meanwhile, and keeps the settings", async () => {
    let answer: (value: unknown) => void = () => undefined;
    backEnd(["/p/photo.jpeg", "/p/photo.jpeg"], { compress_image: () => new Promise((r) => (answer = r)) });
    await chooseImage();
    await click(screen.getByTestId("preset-high"));
    await click(screen.getByTestId("compress-image"));
    await click(screen.getByRole("button", { name: "Remove image" }));
    await act(async () => answer(result));
    expect(toasts.success).not.toHaveBeenCalled();
    await click(await screen.findByTestId("image-picker"));
    await screen.findByTestId("image-name");
    expect(screen.queryByTestId("image-result")).toBeNull();
    expect(screen.getByTestId("preset-high").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByTestId("quality-value").textContent).toBe("90%");
  });
});
