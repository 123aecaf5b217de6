export interface Platform {
  isLinux?: boolean;
  isMacOS?: boolean;
  isWindows?: boolean;
}

export function detectPlatform(userAgent: string | undefined = globalThis.navigator?.userAgent): Platform {
  if (!userAgent) return {};
  return {
    isLinux: userAgent.includes("Linux"),
    isMacOS: userAgent.includes("Mac"),
    isWindows: userAgent.includes("Win"),
  };
}

// Read once when the script loads: the window never changes platform.
export const platform = detectPlatform();

/** The translucent look; macOS and Windows only, Linux keeps the opaque defaults. */
export const glassClasses = "backdrop-blur-lg backdrop-saturate-150 bg-zinc-100/75 dark:bg-zinc-900/80";
export const usesGlass = Boolean(platform.isMacOS || platform.isWindows);
