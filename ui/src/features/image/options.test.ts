import { describe, expect, it } from "vitest";
import { batchImageRequest } from "../batch/BatchImagesPage";
import { conversionWarning, imageRequest, imageSavings, preselectedFormat, type ImageSettings } from "./options";

describe("single-image choices", () => {
  it.each([
    ["jpeg", "jpg"],
    ["jpg", "jpg"],
    ["png", "png"],
    ["tiff", "tiff"],
    ["webp", "webp"],
    ["bmp", null],
    ["", null],
  ])("a %s source preselects %s", (ext, expected) => {
    expect(preselectedFormat(ext)).toBe(expected);
  });

  it.each<[ImageSettings["outputFormat"], number, { convertToExtension: string; quality: number }]>([
    ["webp", 60, { convertToExtension: "webp", quality: 60 }],
    ["jpg", 82, { convertToExtension: "jpeg", quality: 82 }],
    ["png", 60, { convertToExtension: "png", quality: 60 }],
    ["png-lossless", 60, { convertToExtension: "png", quality: 100 }],
  ])("%s at %s sends %j, on both image pages", (format, quality, expected) => {
    expect(imageRequest({ outputFormat: format, quality, qualityPreset: "custom" })).toEqual(expected);
    expect(batchImageRequest(format, quality)).toEqual(expected);
  });

  it.each([
    ["jpeg", "png-lossless", "Converting JPG to PNG Lossless will likely increase file size. PNG Lossless is a lossless format — use WebP or JPG for smaller files."],
    ["gif", "tiff", "Converting GIF to TIFF will likely increase file size. TIFF is a lossless format — use WebP or JPG for smaller files."],
    ["webp", "png", "Converting WEBP to PNG will likely increase file size. PNG is a lossless format — use WebP or JPG for smaller files."],
    ["png", "png", null],
    ["png", "tiff", null],
    ["jpg", "webp", null],
  ] as const)("a %s source to %s warns: %s", (ext, format, expected) => {
    expect(conversionWarning(ext, format)).toBe(expected);
  });

  it.each([
    [1000, 575, "42.5%", true],
    [1000, 1123, "+12.3%", false],
    [1000, 1000, "+0.0%", false],
  ])("%s bytes to %s shows %s", (original, compressed, text, smaller) => {
    expect(imageSavings(original, compressed)).toEqual({ text, smaller });
  });
});
