import { useEffect } from "react";
import { proxy, subscribe, useSnapshot } from "valtio";
import { readStorage, removeStorage, writeStorage } from "../lib/storage";

export type Theme = "light" | "dark";
export const themeStorageKey = "theme";

export function loadStoredTheme(): Theme | null {
  const stored = readStorage(themeStorageKey);
  if (stored === "light" || stored === "dark") return stored;
  // A value we never write is dropped rather than carried forward.
  if (stored !== null) removeStorage(themeStorageKey);
  return null;
}

export const themeStore = proxy<{ theme: Theme }>({ theme: loadStoredTheme() ?? "light" });

export function setTheme(theme: Theme): void {
  themeStore.theme = theme;
}

export function toggleTheme(): void {
  themeStore.theme = themeStore.theme === "dark" ? "light" : "dark";
}

/** The theme for a component; while mounted it also keeps the root element's "dark" class and the
 * stored value in step with the store. */
export function useTheme() {
  const { theme } = useSnapshot(themeStore);

  useEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
  }, [theme]);

  useEffect(
    () =>
      subscribe(themeStore, () => {
        try {
          writeStorage(themeStorageKey, themeStore.theme);
        } catch (error) {
          console.error("Failed to save theme", error);
        }
      }),
    [],
  );

  return { theme, setTheme, toggleTheme };
}
