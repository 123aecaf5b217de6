// The pages in sidebar order, with the rule that marks an entry as the current one.
export interface NavEntry {
  path: "/" | "/compress" | "/batch" | "/image-compress" | "/image-batch" | "/settings";
  section: "Main" | "System";
  label: string;
  icon: "layout-dashboard" | "file-play" | "layers" | "image" | "images" | "settings";
}

export const navEntries: readonly NavEntry[] = [
  { path: "/", section: "Main", label: "Dashboard", icon: "layout-dashboard" },
  { path: "/compress", section: "Main", label: "Compress Video", icon: "file-play" },
  { path: "/batch", section: "Main", label: "Batch Videos", icon: "layers" },
  { path: "/image-compress", section: "Main", label: "Compress Image", icon: "image" },
  { path: "/image-batch", section: "Main", label: "Batch Images", icon: "images" },
  { path: "/settings", section: "System", label: "Settings", icon: "settings" },
];

/** The dashboard is current on "/" alone; every other entry also for the paths below its own. */
export function isEntryActive(entryPath: NavEntry["path"], currentPath: string): boolean {
  return entryPath === "/" ? currentPath === "/" : currentPath.startsWith(entryPath);
}
