// Thin wrappers over the component kit with the program's own defaults. Every other prop passes
// through, and a prop the caller gives wins over the default here.
import {
  Button as KitButton,
  type ButtonProps as KitButtonProps,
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
  Tooltip as KitTooltip,
  type TooltipProps,
} from "@heroui/react";
import { forwardRef, type ReactNode } from "react";
import { classMerge } from "../../lib/class-merge";
import { glassClasses, usesGlass } from "../../lib/platform";

export const tooltipDelayMs = 1000;

export type ButtonProps = Omit<KitButtonProps, "ref">;

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { color = "default", variant = "flat", className, ...props },
  ref,
) {
  return (
    <KitButton
      ref={ref}
      disableRipple
      size="md"
      color={color}
      variant={variant}
      {...props}
      className={classMerge("font-medium", className)}
    />
  );
});
Button.displayName = "Button";

export function FullWidthButton(props: ButtonProps) {
  return <Button variant="solid" fullWidth {...props} />;
}

export function Tooltip({ content, children, className, ...props }: Omit<TooltipProps, "children"> & { children: ReactNode }) {
  return (
    <KitTooltip
      delay={tooltipDelayMs}
      showArrow
      size="sm"
      content={content}
      {...props}
      className={usesGlass ? classMerge(glassClasses, className) : className}
    >
      <span className="inline-block">{children}</span>
    </KitTooltip>
  );
}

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
