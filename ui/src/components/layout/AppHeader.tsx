import { Bell, Command, Search } from "lucide-react";
import { ThemeSwitch } from "../ThemeSwitch";

// The page scrolls below the header, never under it, so a backdrop blur would only blur the
// layout's plain background: the header stays translucent without one. Without a GPU the window's
// compositor would blur that strip again for every frame of any animation on the page.
export function AppHeader() {
  return (
    <header className="sticky top-0 z-20 flex h-16 shrink-0 items-center justify-between border-b border-slate-200 bg-white/80 px-6 dark:border-slate-800 dark:bg-slate-950/80">
      <label className="relative flex w-full max-w-md items-center">
        <Search size={16} className="pointer-events-none absolute left-3 text-slate-400" />
        <input
          type="text"
          placeholder="Search files, jobs, or settings..."
          className="h-9 w-full rounded-lg border border-slate-200 bg-slate-100 pl-9 pr-12 text-sm text-slate-900 outline-none placeholder:text-slate-400 dark:border-slate-800 dark:bg-slate-900 dark:text-slate-100"
        />
        <span className="pointer-events-none absolute right-3 hidden items-center gap-0.5 rounded border border-slate-300 px-1 text-[10px] text-slate-500 sm:flex dark:text-slate-400 dark:border-slate-700">
          <Command size={10} />K
        </span>
      </label>
      <div className="flex items-center gap-3">
        <button
          type="button"
          aria-label="Notifications"
          className="relative flex h-9 w-9 items-center justify-center rounded-full text-slate-600 hover:bg-slate-100 dark:text-slate-300 dark:hover:bg-slate-800"
        >
          <Bell size={20} />
          <span className="absolute right-2 top-2 h-2 w-2 rounded-full bg-red-500" />
        </button>
        <div className="h-6 w-px bg-slate-200 dark:bg-slate-800" />
        <ThemeSwitch />
      </div>
    </header>
  );
}
