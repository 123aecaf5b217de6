import { iconRegistry, type IconName } from "../icons/registry";

export interface IconProps {
  name: IconName | (string & {});
  size?: number;
  className?: string;
}

/** A picture of the registry; `size` is in pixels at the default 16 px root size. */
export function Icon({ name, size = 20, className }: IconProps) {
  const Picture = (iconRegistry as Record<string, (typeof iconRegistry)[IconName]>)[name];
  if (!Picture) {
    console.warn("No such icon named " + name);
    return null;
  }
  const length = `${size / 20}rem`;
  return <Picture className={className} style={{ width: length, height: length }} />;
}
