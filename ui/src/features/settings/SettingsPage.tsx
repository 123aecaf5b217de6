import type { Selection } from "@heroui/react";
import { AnimatePresence, motion } from "framer-motion";
import { Info, Monitor, ShieldCheck, Trash2 } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { AppLayout } from "../../components/layout/AppLayout";
import { ThemeSwitch } from "../../components/ThemeSwitch";
import { ImageWithFallback } from "../../components/ui/ImageWithFallback";
import { Button, Select, SelectItem, Slider, Switch } from "../../components/ui/kit";
import { deleteCache, getAvailableVideoEncoders, mediaExtensions, type EncoderOption } from "../../lib/client";
import { loadDefaults, saveDefaults, type CompressionDefaultsShape } from "../../stores/defaults";
import { encoderChoices } from "./encoders";
import { compressionTemplates } from "./templates";

const presetChoices = [
  { id: "ironclad", label: "Ironclad" },
  { id: "thunderbolt", label: "Thunderbolt" },
];

const formatChoices = Object.keys(mediaExtensions.video).map((ext) => ({ id: ext, label: ext.toUpperCase() }));

function Section({ icon, title, children }: { icon: ReactNode; title: ReactNode; children: ReactNode }) {
  return (
    <section className="rounded-2xl border border-slate-200 bg-white p-6 shadow-sm dark:border-slate-800 dark:bg-slate-900">
      <h2 className="mb-5 flex items-center gap-2 text-lg font-semibold">
        {icon}
        {title}
      </h2>
      {children}
    </section>
  );
}

const fieldLabel = "text-xs font-semibold uppercase tracking-wide text-slate-500 dark:text-slate-400";

// The one key of a single selection; an emptied selection keeps the current value.
function chosenKey(selection: Selection): string | null {
  if (selection === "all") return null;
  const [first] = Array.from(selection);
  return first === undefined ? null : String(first);
}

export function SettingsPage() {
  const [defaults, setDefaults] = useState<CompressionDefaultsShape>(() => loadDefaults());
  const [encoders, setEncoders] = useState<EncoderOption[]>([]);
  const [confirming, setConfirming] = useState(false);
  const [clearing, setClearing] = useState(false);

  useEffect(() => {
    let live = true;
    getAvailableVideoEncoders()
      .then((list) => live && setEncoders(Array.isArray(list) ? list : []))
      .catch((error) => {
        console.error("Could not list the video encoders", error);
        if (live) setEncoders([]);
      });
    return () => {
      live = false;
    };
  }, []);

  const save = (patch: Partial<CompressionDefaultsShape>) => setDefaults(saveDefaults(patch));

  const onSelect = (key: "presetName" | "outputFormat" | "preferredEncoder") => (selection: Selection) => {
    const value = chosenKey(selection);
    if (value !== null && value !== defaults[key]) save({ [key]: value });
  };

  const clearCache = async () => {
    if (clearing) return;
    if (!confirming) {
      setConfirming(true);
      return;
    }
    setClearing(true);
    try {
      await deleteCache();
      toast.success("All caches were cleared.");
      setConfirming(false);
    } catch (error) {
      console.error("Could not clear the cache", error);
      toast.error("Could not clear cache at the moment.");
    } finally {
      setClearing(false);
    }
  };

  return (
    <AppLayout>
      <div className="mx-auto flex max-w-3xl flex-col gap-6">
        <div>
          <h1 className="text-3xl font-bold tracking-tight">Settings</h1>
          <p className="mt-1 text-slate-500 dark:text-slate-400">Manage your application preferences</p>
        </div>

        <Section icon={<Monitor size={20} className="text-blue-500" />} title="Appearance">
          <div className="flex items-center justify-between">
            <div>
              <p className="font-medium">Theme Preference</p>
              <p className="text-sm text-slate-500 dark:text-slate-400">Toggle between light and dark mode</p>
            </div>
            <ThemeSwitch />
          </div>
        </Section>

        <Section
          icon={
            <span className="flex h-6 w-6 items-center justify-center rounded-md bg-emerald-100 text-sm text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-400">
              ⚡
            </span>
          }
          title="Compression Defaults"
        >
          <div className="flex flex-col gap-6">
            <div>
              <p className={fieldLabel}>Templates</p>
              <div className="mt-2 flex flex-wrap gap-2" data-testid="templates">
                {compressionTemplates.map((t) => (
                  <Button key={t.name} size="sm" onPress={() => save({ ...t.values })}>
                    {t.name}
                  </Button>
                ))}
              </div>
            </div>

            <div className="grid grid-cols-1 gap-6 md:grid-cols-2">
              <Select
                label={<span className={fieldLabel}>Preset</span>}
                aria-label="Preset"
                data-testid="select-preset"
                disallowEmptySelection
                selectedKeys={[defaults.presetName]}
                onSelectionChange={onSelect("presetName")}
                items={presetChoices}
              >
                {(c) => <SelectItem key={c.id}>{c.label}</SelectItem>}
              </Select>
              <Select
                label={<span className={fieldLabel}>Output Format</span>}
                aria-label="Output Format"
                data-testid="select-format"
                disallowEmptySelection
                selectedKeys={[defaults.outputFormat]}
                onSelectionChange={onSelect("outputFormat")}
                items={formatChoices}
              >
                {(c) => <SelectItem key={c.id}>{c.label}</SelectItem>}
              </Select>
              <Select
                label={<span className={fieldLabel}>Encoder</span>}
                aria-label="Encoder"
                data-testid="select-encoder"
                disallowEmptySelection
                selectedKeys={[defaults.preferredEncoder]}
                onSelectionChange={onSelect("preferredEncoder")}
                items={encoderChoices(encoders)}
              >
                {(c) => <SelectItem key={c.id}>{c.label}</SelectItem>}
              </Select>
              <div className="flex items-end">
                <Switch
                  isSelected={defaults.shouldMuteVideo}
                  onValueChange={(on) => save({ shouldMuteVideo: on })}
                  data-testid="switch-mute"
                >
                  Mute Audio by default
                </Switch>
              </div>
            </div>

            <div>
              <p className={fieldLabel}>Quality Setting</p>
              <div className="mt-2 flex flex-col gap-3">
                <Switch
                  isSelected={defaults.shouldEnableQuality}
                  onValueChange={(on) => save({ shouldEnableQuality: on })}
                  data-testid="switch-quality"
                >
                  Use custom quality
                </Switch>
                <Slider
                  aria-label="Quality"
                  minValue={0}
                  maxValue={100}
                  step={1}
                  value={defaults.quality}
                  onChange={(v) => save({ quality: Array.isArray(v) ? v[0] : v })}
                  data-testid="slider-quality"
                />
              </div>
            </div>
          </div>
        </Section>

        <Section icon={<ShieldCheck size={20} className="text-purple-500" />} title="System">
          <div className="flex items-center justify-between">
            <div>
              <p className="font-medium text-red-600 dark:text-red-400">Clear Cache</p>
              <p className="text-sm text-slate-500 dark:text-slate-400">Remove temporary files and free up space</p>
            </div>
            <Button
              size="sm"
              color="danger"
              variant={confirming ? "solid" : "flat"}
              isLoading={clearing}
              onPress={clearCache}
              aria-label="Clear Cache"
              data-testid="clear-cache"
            >
              <Trash2 size={16} />
              <AnimatePresence initial={false}>
                {confirming && (
                  <motion.span
                    key="confirm"
                    initial={{ opacity: 0, x: -8 }}
                    animate={{ opacity: 1, x: 0 }}
                    exit={{ opacity: 0, x: -8 }}
                  >
                    Confirm
                  </motion.span>
                )}
              </AnimatePresence>
            </Button>
          </div>
        </Section>

        <Section icon={<Info size={20} className="text-slate-400" />} title="About">
          <div className="flex items-center gap-4">
            <ImageWithFallback src="/logo.png" alt="Kestrelshrink Logo" width={64} height={64} />
            <div>
              <h3 className="text-xl font-bold">Kestrelshrink</h3>
              <p className="text-sm text-slate-500 dark:text-slate-400">Version 1.0.0</p>
            </div>
          </div>
        </Section>
      </div>
    </AppLayout>
  );
}
