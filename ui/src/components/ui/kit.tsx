// Thin wrappers over the component kit with the program's own defaults. Every other prop passes
// through, and a prop the caller gives wins over the default here. The button and the tooltip live
// in kit-core.tsx (the page shell needs them from the start) and are offered here as well.
import {
  Code,
  type CodeProps,
  Divider as KitDivider,
  type DividerProps,
  NumberInput as KitNumberInput,
  type NumberInputProps,
  Select as KitSelect,
  type SelectProps,
  Slider as KitSlider,
  type SliderProps,
  Switch as KitSwitch,
  type SwitchProps,
} from "@heroui/react";
import { classMerge } from "../../lib/class-merge";
import { glassClasses, usesGlass } from "../../lib/platform";

export { Button, type ButtonProps, FullWidthButton, Tooltip, tooltipDelayMs } from "./kit-core";

export function Select<T extends object>({ classNames, disallowEmptySelection, onSelectionChange, ...props }: SelectProps<T>) {
  const merged = usesGlass
    ? { ...classNames, popoverContent: classMerge(glassClasses, classNames?.popoverContent) }
    : classNames;
  // The kit closes the list only when the selection changes, so with empty selections refused a
  // press on the chosen entry would leave the list open. Let the kit empty it (which closes the
  // list) and never pass the empty selection on: the caller's selection stays as it was.
  const keepOne: SelectProps<T>["onSelectionChange"] = disallowEmptySelection
    ? (keys) => {
        if (keys !== "all" && keys.size === 0) return;
        onSelectionChange?.(keys);
      }
    : onSelectionChange;
  return <KitSelect<T> radius="sm" size="sm" labelPlacement="outside" {...props} onSelectionChange={keepOne} classNames={merged} />;
}

export function Slider(props: SliderProps) {
  return <KitSlider {...props} />;
}

export function Switch(props: SwitchProps) {
  return <KitSwitch size="sm" {...props} />;
}

export function NumberInput(props: NumberInputProps) {
  return <KitNumberInput size="sm" {...props} />;
}

export function CodeChip(props: CodeProps) {
  return <Code {...props} />;
}

export function Divider({ className, ...props }: DividerProps) {
  return <KitDivider {...props} className={classMerge("bg-zinc-200 dark:bg-zinc-800", className)} />;
}

export { SelectItem } from "@heroui/react";
