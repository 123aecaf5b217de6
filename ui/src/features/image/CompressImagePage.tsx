import { AnimatePresence, motion } from "framer-motion";
import { AlertTriangle, ArrowRight, CheckCircle2, Download, Image as Picture, RefreshCw, Sparkles, Upload, X, Zap } from "lucide-react";
import { useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { AppLayout } from "../../components/layout/AppLayout";
import { Button, Slider } from "../../components/ui/kit";
import { showOpenDialog, toLocalFileUrl } from "../../lib/bridge";
import { classMerge } from "../../lib/class-merge";
import { compressImage, getFileMetadata, mediaExtensions, moveFile, type ImageCompressionResult } from "../../lib/client";
import { formatBytes } from "../../lib/format";
import {
  conversionWarning,
  imageOutputFormats,
  imageQualityPresets,
  imageRequest,
  imageSavings,
  initialImageSettings,
  preselectedFormat,
  type ImageSettings,
} from "./options";

interface SelectedImage {
  path: string;
  name: string;
  size: number;
  sizeFormatted: string;
  previewUrl: string;
  extension: string;
}

const presetIcons: Record<string, ReactNode> = {
  low: <Zap size={18} />,
  medium: <Sparkles size={18} />,
  high: <Picture size={18} />,
};

const panel = "rounded-3xl border border-slate-200 bg-white/70 p-5 shadow-sm backdrop-blur dark:border-slate-800 dark:bg-slate-900/70";
const failureText = (error: unknown, fallback: string) => (error instanceof Error ? error.message : fallback);

export function CompressImagePage() {
  const [image, setImage] = useState<SelectedImage | null>(null);
  const [compressing, setCompressing] = useState(false);
  const [result, setResult] = useState<ImageCompressionResult | null>(null);
  const [saved, setSaved] = useState(false);
  const [settings, setSettings] = useState<ImageSettings>(initialImageSettings);
  // Each chosen or removed image starts a new generation; a late answer for an older one is dropped.
  const generation = useRef(0);

  const choose = async () => {
    try {
      const path = await showOpenDialog({
        multiple: false,
        title: "Select an image to compress",
        filters: [{ name: "Images", extensions: Object.keys(mediaExtensions.image) }],
      });
      if (typeof path !== "string" || !path) return;
      const metadata = await getFileMetadata(path);
      generation.current += 1;
      const extension = metadata.extension ? metadata.extension.toLowerCase() : "";
      setImage({
        path,
        name: metadata.fileName,
        size: metadata.size,
        sizeFormatted: formatBytes(metadata.size),
        previewUrl: toLocalFileUrl(path),
        extension,
      });
      setResult(null);
      setSaved(false);
      const format = preselectedFormat(extension);
      if (format) setSettings((s) => ({ ...s, outputFormat: format }));
    } catch (error) {
      console.error("Image selection failed", error);
      toast.error("Failed to select image");
    }
  };

  const compress = async () => {
    if (!image || compressing) return;
    const mine = generation.current;
    setCompressing(true);
    setResult(null);
    setSaved(false);
    try {
      const answer = await compressImage({ imagePath: image.path, ...imageRequest(settings) });
      if (generation.current === mine) {
        setResult(answer);
        toast.success("Image compressed successfully!");
      }
    } catch (error) {
      console.error("Image compression failed", error);
      if (generation.current === mine) toast.error(failureText(error, "Compression failed"));
    } finally {
      setCompressing(false);
    }
  };

  const save = async () => {
    if (!result || saved) return;
    try {
      const folder = await showOpenDialog({ directory: true, multiple: false, title: "Select save location" });
      if (typeof folder !== "string" || !folder) return;
      await moveFile(result.filePath, `${folder}/${result.fileName}`);
      setSaved(true);
      toast.success("Image saved!");
    } catch (error) {
      console.error("Saving the image failed", error);
      toast.error("Failed to save image");
    }
  };

  const remove = () => {
    generation.current += 1;
    setImage(null);
    setResult(null);
    setSaved(false);
  };

  const warning = image ? conversionWarning(image.extension, settings.outputFormat) : null;
  const savings = image && result ? imageSavings(image.size, result.compressedSize) : null;

  return (
    <AppLayout>
      <div className="flex flex-col gap-6">
        <div>
          <h1 className="bg-gradient-to-r from-emerald-500 to-teal-500 bg-clip-text text-3xl font-bold tracking-tight text-transparent">
            Image Compression
          </h1>
          <p className="mt-1 text-slate-500 dark:text-slate-400">Reduce image file size while preserving quality</p>
        </div>

        <AnimatePresence mode="wait">
          {!image ? (
            <motion.button
              key="picker"
              type="button"
              data-testid="image-picker"
              onClick={() => void choose()}
              initial={{ opacity: 0, scale: 0.95 }}
              animate={{ opacity: 1, scale: 1 }}
              exit={{ opacity: 0, scale: 0.95 }}
              transition={{ duration: 0.3 }}
              className="mx-auto flex w-full max-w-2xl flex-col items-center gap-4 rounded-3xl border-2 border-dashed border-slate-300 bg-white/70 p-16 text-center transition-colors hover:border-emerald-500 hover:bg-emerald-50/50 dark:border-slate-700 dark:bg-slate-900/70 dark:hover:bg-emerald-500/5"
            >
              <Upload size={48} className="text-emerald-500" />
              <span className="text-xl font-semibold">Select an Image</span>
              <span className="text-slate-500 dark:text-slate-400">Click or drag your image here to compress</span>
              <span className="flex gap-2">
                {["PNG", "JPG", "WebP", "GIF", "TIFF"].map((t) => (
                  <span key={t} className="rounded-full bg-slate-100 px-2 py-0.5 text-xs font-medium dark:bg-slate-800">
                    {t}
                  </span>
                ))}
              </span>
            </motion.button>
          ) : (
            <motion.div
              key="editor"
              initial={{ opacity: 0, y: 10 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0 }}
              transition={{ duration: 0.3 }}
              className="flex flex-col gap-6"
            >
              <div className={classMerge(panel, "flex items-center gap-4 p-3")}>
                <img src={image.previewUrl} alt="" className="h-12 w-12 rounded-xl object-cover" />
                <div className="min-w-0 flex-1">
                  <p data-testid="image-name" className="truncate font-semibold" title={image.name}>
                    {image.name}
                  </p>
                  <p className="text-sm text-slate-500 dark:text-slate-400">
                    {image.sizeFormatted} • {image.extension.toUpperCase()}
                  </p>
                </div>
                <Button size="sm" onPress={() => void choose()}>
                  Change
                </Button>
                <Button size="sm" isIconOnly aria-label="Remove image" variant="light" onPress={remove}>
                  <X size={18} />
                </Button>
              </div>

              <div className="flex flex-col gap-6 lg:flex-row lg:items-start">
                <div className="flex w-full flex-col gap-6 lg:w-[380px] lg:shrink-0">
                  <div className={panel}>
                    <h2 className="mb-3 font-semibold">Output Format</h2>
                    <div className="grid grid-cols-3 gap-2">
                      {imageOutputFormats.map((f) => (
                        <button
                          key={f.key}
                          type="button"
                          data-testid={`format-${f.key}`}
                          aria-pressed={settings.outputFormat === f.key}
                          onClick={() => setSettings((s) => ({ ...s, outputFormat: f.key }))}
                          className={classMerge(
                            "flex flex-col items-start rounded-xl border border-slate-200 p-2 text-left dark:border-slate-700",
                            settings.outputFormat === f.key && "border-emerald-500 ring-2 ring-emerald-500/30 dark:border-emerald-500",
                          )}
                        >
                          <span className="text-sm font-semibold">{f.label}</span>
                          <span className="text-[11px] text-slate-500 dark:text-slate-400">{f.description}</span>
                        </button>
                      ))}
                    </div>
                    {warning && (
                      <div data-testid="conversion-warning" className="mt-3 flex gap-2 rounded-xl bg-amber-50 p-3 text-xs text-amber-700 dark:bg-amber-500/10 dark:text-amber-400">
                        <AlertTriangle size={16} className="shrink-0" />
                        <span>{warning}</span>
                      </div>
                    )}
                  </div>

                  <div className={panel}>
                    <h2 className="mb-3 font-semibold">Quality Level</h2>
                    <div className="flex flex-col gap-2">
                      {imageQualityPresets.map((p) => (
                        <button
                          key={p.key}
                          type="button"
                          data-testid={`preset-${p.key}`}
                          aria-pressed={settings.qualityPreset === p.key}
                          onClick={() => setSettings((s) => ({ ...s, quality: p.value, qualityPreset: p.key }))}
                          className={classMerge(
                            "flex w-full items-center gap-3 rounded-xl border border-slate-200 p-3 text-left dark:border-slate-700",
                            settings.qualityPreset === p.key && "border-emerald-500 bg-emerald-50 dark:border-emerald-500 dark:bg-emerald-500/10",
                          )}
                        >
                          <span className="text-emerald-500">{presetIcons[p.key]}</span>
                          <span className="flex-1">
                            <span className="block text-sm font-semibold">{p.label}</span>
                            <span className="block text-xs text-slate-500 dark:text-slate-400">{p.description}</span>
                          </span>
                          <span className="text-sm font-semibold">{p.value}%</span>
                        </button>
                      ))}
                    </div>
                    <div className="mt-4 border-t border-slate-200 pt-4 dark:border-slate-800">
                      <div className="mb-2 flex justify-between text-sm">
                        <span>Fine-tune</span>
                        <span data-testid="quality-value">{settings.quality}%</span>
                      </div>
                      <Slider
                        aria-label="Fine-tune"
                        size="sm"
                        color="success"
                        minValue={10}
                        maxValue={100}
                        step={1}
                        value={settings.quality}
                        onChange={(v) => setSettings((s) => ({ ...s, quality: Array.isArray(v) ? v[0] : v, qualityPreset: "custom" }))}
                      />
                    </div>
                  </div>

                  <Button
                    data-testid="compress-image"
                    size="lg"
                    variant="solid"
                    fullWidth
                    className="bg-emerald-700 text-white"
                    isDisabled={compressing}
                    startContent={compressing ? <RefreshCw size={18} className="animate-spin" /> : <Sparkles size={18} />}
                    onPress={() => void compress()}
                  >
                    {compressing ? "Compressing..." : "Compress Image"}
                  </Button>
                </div>

                <div className="flex min-w-0 flex-1 flex-col gap-4">
                  <div className={classMerge(panel, "flex min-h-[200px] items-center justify-center")}>
                    <img
                      src={image.previewUrl}
                      alt={image.name}
                      className={classMerge("max-w-full object-contain", result ? "max-h-[280px]" : "max-h-[400px]")}
                    />
                  </div>
                  <AnimatePresence>
                    {result && savings && (
                      <motion.div
                        key="result"
                        data-testid="image-result"
                        initial={{ opacity: 0, y: 20, height: 0 }}
                        animate={{ opacity: 1, y: 0, height: "auto" }}
                        exit={{ opacity: 0, height: 0 }}
                        transition={{ duration: 0.3 }}
                        className={panel}
                      >
                        <p className="mb-4 flex items-center gap-2 font-semibold">
                          <CheckCircle2 size={20} className="text-emerald-500" />
                          Compression Complete
                        </p>
                        <div className="flex items-center gap-2">
                          <div className="min-w-0 flex-1 rounded-xl bg-slate-100 px-2 py-3 text-center dark:bg-slate-800">
                            <p className="text-xs text-slate-600 dark:text-slate-400">Original</p>
                            <p data-testid="image-original-size" className="whitespace-nowrap font-bold">
                              {image.sizeFormatted}
                            </p>
                          </div>
                          <ArrowRight size={18} className="shrink-0 text-slate-400" />
                          <div className="min-w-0 flex-1 rounded-xl bg-slate-100 px-2 py-3 text-center dark:bg-slate-800">
                            <p className="text-xs text-slate-600 dark:text-slate-400">Compressed</p>
                            <p data-testid="image-compressed-size" className="whitespace-nowrap font-bold">
                              {formatBytes(result.compressedSize)}
                            </p>
                          </div>
                          <div
                            className={classMerge(
                              "min-w-0 flex-1 rounded-xl px-2 py-3 text-center",
                              savings.smaller ? "bg-green-100 text-green-700 dark:bg-green-500/15 dark:text-green-400" : "bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-400",
                            )}
                          >
                            <p className="text-xs">Saved</p>
                            <p data-testid="image-savings" className="whitespace-nowrap font-bold">
                              {savings.text}
                            </p>
                          </div>
                        </div>
                        <Button
                          data-testid="save-image"
                          size="lg"
                          fullWidth
                          variant="solid"
                          className={classMerge("mt-4", saved ? "bg-emerald-100 text-emerald-700" : "bg-slate-900 text-white dark:bg-slate-100 dark:text-slate-900")}
                          isDisabled={saved}
                          startContent={saved ? <CheckCircle2 size={18} /> : <Download size={18} />}
                          onPress={() => void save()}
                        >
                          {saved ? "Saved" : "Save Compressed Image"}
                        </Button>
                      </motion.div>
                    )}
                  </AnimatePresence>
                </div>
              </div>
            </motion.div>
          )}
        </AnimatePresence>
      </div>
    </AppLayout>
  );
}
