// The kit's wrappers that the page shell itself shows (the header's theme switch): apart from the
// form controls in kit.tsx, so the first script, which the splash and the dashboard wait for,
// carries none of those. Every other prop passes through, and a prop the caller gives wins over
// the default here.
import {
  Button as KitButton,
  type ButtonProps as KitButtonProps,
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
