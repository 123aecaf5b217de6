import { CompressionDefaults, type CompressionDefaultsShape } from "../../stores/defaults";

type TemplateValues = Pick<CompressionDefaultsShape, "presetName" | "quality" | "outputFormat" | "shouldEnableQuality">;

const template = (name: string, values: TemplateValues) => ({
  name,
  values: { ...CompressionDefaults, ...values } as CompressionDefaultsShape,
});

/** Named sets of defaults; a press stores the whole set, so mute, encoder and conflict policy
 * return to their built-in values as well. */
export const compressionTemplates = [
  template("Balanced", { presetName: "ironclad", quality: 50, outputFormat: "mp4", shouldEnableQuality: false }),
  template("YouTube", { presetName: "ironclad", quality: 68, outputFormat: "mp4", shouldEnableQuality: true }),
  template("Email", { presetName: "ironclad", quality: 28, outputFormat: "mp4", shouldEnableQuality: true }),
  template("Web", { presetName: "thunderbolt", quality: 45, outputFormat: "mp4", shouldEnableQuality: true }),
  template("WhatsApp", { presetName: "ironclad", quality: 34, outputFormat: "mp4", shouldEnableQuality: true }),
  template("Max Compression", { presetName: "ironclad", quality: 30, outputFormat: "mp4", shouldEnableQuality: true }),
  template("Fast Draft", { presetName: "thunderbolt", quality: 55, outputFormat: "mp4", shouldEnableQuality: true }),
  template("Archive", { presetName: "ironclad", quality: 75, outputFormat: "mp4", shouldEnableQuality: true }),
] as const;
