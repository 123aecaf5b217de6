import type { Selection } from "@heroui/react";
import { AnimatePresence, motion } from "framer-motion";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useSnapshot } from "valtio";
import { Icon } from "../../components/ui/Icon";
import { NumberInput, Select, SelectItem, Slider, Switch, Tooltip } from "../../components/ui/kit";
import { getAvailableVideoEncoders, mediaExtensions, videoPresets, type EncoderOption } from "../../lib/client";
import { registerPendingEdit, videoJobStore } from "../../stores/videoJobs";
import { frameRates, qualityCaption, qualityDebounceMs, resizeKeepingAspect } from "./logic";

const sectionLabel = "text-xs font-bold uppercase tracking-wider text-slate-500 dark:text-slate-400";

/** The one key of a single selection; an emptied selection gives null. */
export function chosenKey(selection: Selection): string | null {
  if (selection === "all") return null;
  const [first] = Array.from(selection);
  return first === undefined || first === "" ? null : String(first);
}

const config = () => videoJobStore.state.config;

function useEncoders(): EncoderOption[] {
  const [encoders, setEncoders] = useState<EncoderOption[]>([]);
  useEffect(() => {
    let live = true;
    getAvailableVideoEncoders()
      .then((list) => live && setEncoders(Array.isArray(list) ? list : []))
      .catch((error) => console.error("Could not list the video encoders", error));
    return () => {
      live = false;
    };
  }, []);
  return encoders;
}

function QualityControl({ disabled }: { disabled: boolean }) {
  const { state } = useSnapshot(videoJobStore);
  const stored = state.config.quality;
  const [value, setValue] = useState<number>(stored ?? 100);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  // The value waiting to be written, with the config it belongs to.
  const waiting = useRef<{ value: number; into: ReturnType<typeof config> } | null>(null);

  // A value restored from elsewhere (a snapshot) takes over the slider.
  useEffect(() => {
    if (typeof stored === "number") setValue((v) => (v === stored ? v : stored));
  }, [stored]);

  const write = () => {
    clearTimeout(timer.current);
    const w = waiting.current;
    waiting.current = null;
    if (w && w.into === config()) w.into.quality = w.value;
  };
  // A start writes the value the slider shows, so the job sends what the page shows.
  useEffect(() => {
    const unregister = registerPendingEdit(write);
    return () => {
      unregister();
      clearTimeout(timer.current);
      waiting.current = null;
    };
  }, []);

  const onChange = (next: number | number[]) => {
    const v = Array.isArray(next) ? next[0] : next;
    setValue(v);
    clearTimeout(timer.current);
    waiting.current = null;
    if (v === config().quality) return;
    waiting.current = { value: v, into: config() };
    timer.current = setTimeout(write, qualityDebounceMs);
  };

  return (
    <div className="flex flex-col gap-3">
      <Switch
        data-testid="switch-quality"
        isSelected={Boolean(state.config.shouldEnableQuality)}
        isDisabled={disabled}
        onValueChange={(on) => (config().shouldEnableQuality = on)}
      >
        <span className="text-sm">Quality</span>
      </Switch>
      {state.config.shouldEnableQuality && (
        <div className="flex flex-col gap-2">
          <Slider
            data-testid="slider-quality"
            aria-label="Quality"
            size="sm"
            minValue={0}
            maxValue={100}
            step={1}
            value={value}
            isDisabled={disabled}
            onChange={onChange}
            marks={[
              { value: 0, label: "Low" },
              { value: 50, label: "Medium" },
              { value: 99, label: "High" },
            ]}
          />
          <p className="text-center text-sm font-bold" data-testid="quality-caption">
            {qualityCaption(value)}
          </p>
        </div>
      )}
    </div>
  );
}

// Pixel sizes read as plain numbers: 1920, not "1,920".
const plainNumber: Intl.NumberFormatOptions = { useGrouping: false };

function DimensionsControl({ disabled }: { disabled: boolean }) {
  const { state } = useSnapshot(videoJobStore);
  const c = state.config;
  const own = state.dimensions;
  const crop = c.shouldTransformVideo ? c.transformVideoConfig?.transforms?.crop : undefined;
  // A crop of no size is the placeholder of an editor that has not laid out yet.
  const baseWidth = (crop?.width || own?.width) ?? 0;
  const baseHeight = (crop?.height || own?.height) ?? 0;

  // A new base size resets the fields; showing the panel again keeps what was typed for the
  // same base.
  useEffect(() => {
    const c = config();
    const [w, h] = c.customDimensionsBase ?? [];
    if (c.customDimensions && w === baseWidth && h === baseHeight) return;
    c.customDimensions = [baseWidth, baseHeight];
    c.customDimensionsBase = [baseWidth, baseHeight];
  }, [baseWidth, baseHeight]);

  const [width, height] = c.customDimensions ?? [baseWidth, baseHeight];
  const type = (side: "width" | "height") => (value: number) => {
    const pair = resizeKeepingAspect({ width: baseWidth, height: baseHeight }, side, value);
    if (pair) config().customDimensions = pair;
  };

  return (
    <div className="flex flex-col gap-3">
      <Switch
        data-testid="switch-dimensions"
        isSelected={Boolean(c.shouldEnableCustomDimensions)}
        isDisabled={disabled}
        onValueChange={(on) => (config().shouldEnableCustomDimensions = on)}
      >
        <span className="text-sm">Dimensions</span>
      </Switch>
      {c.shouldEnableCustomDimensions && (
        <div className="grid grid-cols-2 gap-3">
          <NumberInput
            data-testid="input-width"
            label="Width"
            labelPlacement="outside"
            value={Math.round(width)}
            formatOptions={plainNumber}
            hideStepper
            isDisabled={disabled}
            onValueChange={type("width")}
          />
          <NumberInput
            data-testid="input-height"
            label="Height"
            labelPlacement="outside"
            value={Math.round(height)}
            formatOptions={plainNumber}
            hideStepper
            isDisabled={disabled}
            onValueChange={type("height")}
          />
        </div>
      )}
    </div>
  );
}

function FpsControl({ disabled }: { disabled: boolean }) {
  const { state } = useSnapshot(videoJobStore);
  const c = state.config;
  const chosen = c.customFPS ?? state.fps;
  return (
    <div className="flex flex-col gap-3">
      <Switch
        data-testid="switch-fps"
        isSelected={Boolean(c.shouldEnableCustomFPS)}
        isDisabled={disabled}
        onValueChange={(on) => (config().shouldEnableCustomFPS = on)}
      >
        <span className="text-sm">FPS</span>
      </Switch>
      {c.shouldEnableCustomFPS && (
        <Select
          data-testid="select-fps"
          label="Frames Per Second:"
          aria-label="Frames Per Second"
          selectedKeys={chosen != null ? [String(chosen)] : []}
          isDisabled={disabled}
          onSelectionChange={(s) => {
            const key = chosenKey(s);
            if (key !== null) config().customFPS = Number(key);
          }}
        >
          {frameRates.map((r) => (
            <SelectItem key={String(r)}>{String(r)}</SelectItem>
          ))}
        </Select>
      )}
    </div>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2">
      <p className={sectionLabel}>{label}</p>
      {children}
    </div>
  );
}

/** The configuration column of the single-video page; disabled once a compression started. */
export function VideoConfigPanel({ footer }: { footer: ReactNode }) {
  const { state } = useSnapshot(videoJobStore);
  const encoders = useEncoders();
  const c = state.config;
  const disabled = state.isCompressing || state.isCompressionSuccessful;
  const encoderItems = [{ id: "auto", label: "Auto (Recommended)" }, ...encoders.map((e) => ({ id: e.id, label: e.label }))];

  return (
    <aside
      data-testid="video-config"
      className="flex w-full flex-col gap-6 rounded-2xl border border-slate-200 bg-white p-6 shadow-sm dark:border-slate-800 dark:bg-slate-900 lg:w-[420px] lg:shrink-0"
    >
      <div className="flex items-start gap-3">
        <Icon name="setting" size={20} className="mt-1 text-blue-500" />
        <div>
          <h2 className="text-lg font-semibold">Configuration</h2>
          <p className="text-sm text-slate-500 dark:text-slate-400">Fine-tune your output parameters</p>
        </div>
      </div>

      <div className="flex flex-col gap-3">
        <Switch
          data-testid="switch-compress"
          isSelected={!c.shouldDisableCompression}
          isDisabled={disabled}
          onValueChange={() => (config().shouldDisableCompression = !config().shouldDisableCompression)}
        >
          <span className="text-sm">Compress</span>
        </Switch>
        <AnimatePresence initial={false}>
          {!c.shouldDisableCompression && (
            <motion.div
              key="preset"
              initial={{ opacity: 0, y: -10 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -10 }}
            >
              <Select
                data-testid="select-preset"
                label="Compression Preset:"
                aria-label="Compression Preset"
                disallowEmptySelection
                selectedKeys={[c.presetName]}
                isDisabled={disabled}
                onSelectionChange={(s) => {
                  const key = chosenKey(s);
                  if (key !== null) config().presetName = key;
                }}
              >
                {Object.keys(videoPresets).map((p) => (
                  <SelectItem
                    key={p}
                    textValue={p}
                    endContent={
                      p === "ironclad" ? (
                        <Tooltip content="Recommended">
                          <Icon name="star" size={15} className="text-yellow-500" />
                        </Tooltip>
                      ) : undefined
                    }
                  >
                    {p}
                  </SelectItem>
                ))}
              </Select>
            </motion.div>
          )}
        </AnimatePresence>
        <p className="text-xs text-slate-500 dark:text-slate-400">
          Ironclad prioritizes size/quality balance. Thunderbolt prioritizes speed.
        </p>
      </div>

      <Field label="Encoder">
        <Select
          data-testid="select-encoder"
          aria-label="Encoder"
          disallowEmptySelection
          selectedKeys={[c.preferredEncoder ?? "auto"]}
          isDisabled={disabled}
          items={encoderItems}
          onSelectionChange={(s) => {
            const key = chosenKey(s);
            if (key !== null) config().preferredEncoder = key;
          }}
        >
          {(e) => <SelectItem key={e.id}>{e.label}</SelectItem>}
        </Select>
        <p className="text-xs text-slate-500 dark:text-slate-400">
          Auto picks best available hardware encoder. Use CPU for maximum compatibility.
        </p>
      </Field>

      <Field label="Audio">
        <div className="flex items-center justify-between rounded-xl border border-slate-200 p-3 dark:border-slate-800">
          <div className="flex items-center gap-3">
            <span className="text-xl">🔇</span>
            <div>
              <p className="text-sm font-medium">Mute Audio</p>
              <p className="text-xs text-slate-500 dark:text-slate-400">Remove audio track</p>
            </div>
          </div>
          <Switch
            data-testid="switch-mute"
            aria-label="Mute Audio"
            isSelected={Boolean(c.shouldMuteVideo)}
            isDisabled={disabled}
            onValueChange={(on) => (config().shouldMuteVideo = on)}
          />
        </div>
      </Field>

      <QualityControl disabled={disabled} />

      {state.dimensions && (
        <>
          <DimensionsControl disabled={disabled} />
          <Switch
            data-testid="switch-transform"
            isSelected={Boolean(c.shouldTransformVideo)}
            isDisabled={disabled}
            onValueChange={(on) => {
              config().shouldTransformVideo = on;
              if (!on) delete config().transformVideoConfig;
            }}
          >
            <span className="text-sm">Transform</span>
          </Switch>
        </>
      )}

      {state.fps != null && <FpsControl disabled={disabled} />}

      <Field label="Output Format">
        <Select
          data-testid="select-output-format"
          aria-label="Output Format"
          disallowEmptySelection
          selectedKeys={[c.convertToExtension]}
          isDisabled={disabled}
          onSelectionChange={(s) => {
            const key = chosenKey(s);
            if (key !== null) config().convertToExtension = key;
          }}
        >
          {Object.keys(mediaExtensions.video).map((ext) => (
            <SelectItem key={ext}>{ext.toUpperCase()}</SelectItem>
          ))}
        </Select>
      </Field>

      <div className="mt-2 flex flex-col gap-3">{footer}</div>
    </aside>
  );
}
