import { Link, useRouterState } from "@tanstack/react-router";
import { FileVideo2, Image, Images, Layers, LayoutDashboard, Settings, type LucideIcon } from "lucide-react";
import { isEntryActive, navEntries, type NavEntry } from "../../app/nav";
import { classMerge } from "../../lib/class-merge";

const pictures: Record<NavEntry["icon"], LucideIcon> = {
  "layout-dashboard": LayoutDashboard,
  "file-play": FileVideo2,
  layers: Layers,
  image: Image,
  images: Images,
  settings: Settings,
};

function Entry({ entry, active }: { entry: NavEntry; active: boolean }) {
  const Picture = pictures[entry.icon];
  return (
    <Link
      // Every path here is absolute. Naming the root as the origin keeps a preload on hover from
      // looking for the current page's match, which is gone when the page is changing.
      from="/"
      to={entry.path}
      data-active={active ? "true" : undefined}
      aria-current={active ? "page" : undefined}
      className={classMerge(
        "group flex items-center gap-3 rounded-xl px-3 py-2.5 text-sm font-medium transition-colors",
        active
          ? "bg-primary text-primary-foreground shadow-md"
          : "text-slate-600 dark:text-slate-400 hover:bg-slate-200 dark:hover:bg-slate-800 hover:text-slate-900 dark:hover:text-slate-100",
      )}
    >
      <Picture size={20} className={classMerge("transition-transform group-hover:scale-105", active && "text-white")} />
      <span>{entry.label}</span>
    </Link>
  );
}

export function Sidebar() {
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const sections = ["Main", "System"] as const;
  return (
    <aside className="flex h-screen w-64 shrink-0 flex-col border-r border-slate-200 bg-white dark:border-slate-800 dark:bg-slate-950">
      <div className="flex items-center gap-3 px-5 py-5">
        <div className="flex h-10 w-10 items-center justify-center overflow-hidden rounded-lg bg-slate-900">
          <img src="/logo.png" alt="Kestrelshrink Logo" width={32} height={32} className="h-8 w-8" />
        </div>
        <div>
          <p className="text-base font-bold leading-tight text-slate-900 dark:text-slate-100">Kestrelshrink</p>
          <p className="text-[10px] text-slate-500 dark:text-slate-400">Small Size. Same Quality.</p>
        </div>
      </div>
      <nav className="flex flex-1 flex-col gap-1 px-3" aria-label="Pages">
        {sections.map((section) => (
          <div key={section} className="mb-4 flex flex-col gap-1">
            <p className="px-3 pb-1 text-xs font-semibold uppercase tracking-wider text-slate-500 dark:text-slate-400">
              {section}
            </p>
            {navEntries
              .filter((e) => e.section === section)
              .map((entry) => (
                <Entry key={entry.path} entry={entry} active={isEntryActive(entry.path, pathname)} />
              ))}
          </div>
        ))}
      </nav>
    </aside>
  );
}
