import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** Joins class arguments; of two conflicting utility classes the later one wins. */
export function classMerge(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
