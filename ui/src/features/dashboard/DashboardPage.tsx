import { Link } from "@tanstack/react-router";
import {
  Activity,
  AlertCircle,
  ArrowRight,
  CheckCircle2,
  Clock,
  FileVideo,
  HardDrive,
  Image,
  Layers,
  Save,
  Settings,
  type LucideIcon,
} from "lucide-react";
import { useSnapshot } from "valtio";
import { AppLayout } from "../../components/layout/AppLayout";
import { classMerge } from "../../lib/class-merge";
import { formatBytes } from "../../lib/format";
import { statsStore, type ActivityEntry } from "../../stores/stats";

const gradients = {
  green: "from-green-500 to-green-600",
  blue: "from-blue-500 to-blue-600",
  purple: "from-purple-500 to-purple-600",
} as const;

interface StatCardProps {
  title: string;
  value: string;
  change: string;
  icon: LucideIcon;
  color: keyof typeof gradients;
}

function StatCard({ title, value, change, icon: Picture, color }: StatCardProps) {
  return (
    <div
      data-testid="stat-card"
      className="group relative overflow-hidden rounded-2xl border border-slate-200 bg-white p-6 shadow-sm transition-transform hover:-translate-y-1 dark:border-slate-800 dark:bg-slate-900"
    >
      <div
        className={classMerge(
          "pointer-events-none absolute inset-0 bg-gradient-to-br opacity-0 transition-opacity group-hover:opacity-5",
          gradients[color],
        )}
      />
      <div className="relative flex items-start justify-between">
        <div>
          <p className="text-sm font-medium text-slate-500 dark:text-slate-400">{title}</p>
          <p data-testid="stat-value" className="mt-2 min-h-9 text-3xl font-bold">
            {value}
          </p>
          {change !== "" && <p className="mt-1 text-xs text-green-700 dark:text-green-400">{change}</p>}
        </div>
        <div className={classMerge("rounded-xl bg-gradient-to-br p-3 text-white shadow-lg", gradients[color])}>
          <Picture size={22} />
        </div>
      </div>
    </div>
  );
}

const quickActions = [
  {
    to: "/compress",
    icon: FileVideo,
    title: "New Compression",
    text: "Optimize video size without sacrificing visual quality.",
    action: "Start Now",
    tone: "text-blue-600 bg-blue-100 dark:bg-blue-500/15 dark:text-blue-400",
  },
  {
    to: "/batch",
    icon: Layers,
    title: "Batch Processing",
    text: "Queue and process multiple media files simultaneously.",
    action: "Open Batch",
    tone: "text-purple-600 bg-purple-100 dark:bg-purple-500/15 dark:text-purple-400",
  },
  {
    to: "/image-compress",
    icon: Image,
    title: "Image Compress",
    text: "Shrink image dimensions and file sizes smartly.",
    action: "Compress Now",
    tone: "text-emerald-700 bg-emerald-100 dark:bg-emerald-500/15 dark:text-emerald-400",
  },
  {
    to: "/settings",
    icon: Settings,
    title: "Configure Settings",
    text: "Tune defaults, hardware encoders, and system cache.",
    action: "Settings",
    tone: "text-slate-600 bg-slate-100 dark:bg-slate-500/15 dark:text-slate-300",
  },
] as const;

function QuickActionCards() {
  return (
    <div className="grid grid-cols-1 gap-4 md:grid-cols-4">
      {quickActions.map(({ to, icon: Picture, title, text, action, tone }) => (
        <Link
          key={to}
          from="/"
          to={to}
          className="group relative overflow-hidden rounded-2xl border border-slate-200 bg-white p-5 shadow-sm transition-shadow hover:shadow-md dark:border-slate-800 dark:bg-slate-900"
        >
          <Picture size={96} className="pointer-events-none absolute -right-4 -top-4 opacity-5" />
          <div className={classMerge("mb-4 inline-flex rounded-xl p-3", tone)}>
            <Picture size={22} />
          </div>
          <h3 className="font-semibold">{title}</h3>
          <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">{text}</p>
          <p className={classMerge("mt-4 flex items-center gap-1 text-xs font-semibold uppercase", tone, "bg-transparent dark:bg-transparent")}>
            {action}
            <ArrowRight size={14} className="transition-transform group-hover:translate-x-1" />
          </p>
        </Link>
      ))}
    </div>
  );
}

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

export function activityDetail(entry: ActivityEntry): string {
  const time = new Date(entry.timestamp).toLocaleTimeString();
  if (entry.status === "completed") {
    return `${time} • ${formatBytes(entry.originalSize)} -> ${formatBytes(entry.compressedSize ?? 0)}`;
  }
  if (entry.status === "failed") return `${time} • Not completed`;
  return `${time} • Processing...`;
}

function StatusBadge({ status }: { status: string }) {
  const [Picture, tone] =
    status === "completed"
      ? [CheckCircle2, "text-green-700 dark:text-green-400"]
      : status === "failed"
        ? [AlertCircle, "text-red-600 dark:text-red-400"]
        : [Clock, "text-blue-600 dark:text-blue-400"];
  return (
    <span className={classMerge("flex shrink-0 items-center gap-1.5 text-sm font-medium", tone)}>
      <Picture size={16} />
      {capitalise(status)}
    </span>
  );
}

export function RecentActivityList({ activities }: { activities: readonly ActivityEntry[] }) {
  if (activities.length === 0) {
    return (
      <div
        data-testid="recent-activity-empty"
        className="flex flex-col items-center rounded-2xl border border-dashed border-slate-300 bg-white p-10 text-center dark:border-slate-700 dark:bg-slate-900"
      >
        <Clock size={36} className="mb-3 text-slate-400" />
        <h3 className="font-semibold">No Recent Activity</h3>
        <p className="mt-1 text-sm text-slate-500 dark:text-slate-400">
          Your compression history and active jobs will appear here.
        </p>
      </div>
    );
  }
  return (
    <div className="rounded-2xl border border-slate-200 bg-white dark:border-slate-800 dark:bg-slate-900">
      <h3 className="border-b border-slate-200 px-5 py-3 text-sm font-semibold uppercase tracking-wide text-slate-500 dark:border-slate-800 dark:text-slate-400">
        Recent Activity
      </h3>
      <ul className="max-h-[400px] overflow-y-auto" data-testid="recent-activity-list">
        {activities.map((entry, index) => (
          <li
            key={`${entry.id}-${entry.timestamp}-${index}`}
            className="flex items-center gap-3 border-b border-slate-100 px-5 py-3 last:border-0 dark:border-slate-800"
          >
            <FileVideo size={20} className="shrink-0 text-slate-400" />
            <div className="min-w-0 flex-1">
              <p className="truncate text-sm font-medium" title={entry.fileName}>
                {entry.fileName}
              </p>
              <p className="text-xs text-slate-500 dark:text-slate-400">{activityDetail(entry)}</p>
            </div>
            <StatusBadge status={String(entry.status)} />
          </li>
        ))}
      </ul>
    </div>
  );
}

export function DashboardPage() {
  const stats = useSnapshot(statsStore);
  return (
    <AppLayout>
      <div className="flex flex-col gap-8">
        <section className="relative">
          <div className="pointer-events-none absolute -left-10 -top-10 h-40 w-96 rounded-full bg-gradient-to-r from-blue-400/20 via-purple-400/20 to-emerald-400/20 blur-3xl" />
          <h1 className="relative bg-gradient-to-r from-slate-900 to-slate-600 bg-clip-text text-3xl font-bold text-transparent dark:from-white dark:to-slate-400">
            Welcome back, User
          </h1>
          <p className="relative mt-1 text-slate-500 dark:text-slate-400">Here's what's happening with your compressions.</p>
        </section>
        <section className="grid grid-cols-1 gap-4 md:grid-cols-3">
          <StatCard
            title="Total Space Saved"
            value={formatBytes(stats.totalSavedBytes)}
            change="All time"
            icon={Save}
            color="green"
          />
          <StatCard
            title="Files Processed"
            value={String(stats.filesProcessed)}
            change="All time"
            icon={HardDrive}
            color="blue"
          />
          <StatCard
            title="Recent Activity"
            value={String(stats.recentActivities.length)}
            change="Jobs"
            icon={Activity}
            color="purple"
          />
        </section>
        <section>
          <h2 className="mb-4 text-lg font-semibold">Quick Actions</h2>
          <QuickActionCards />
        </section>
        <section>
          <RecentActivityList activities={stats.recentActivities as readonly ActivityEntry[]} />
        </section>
      </div>
    </AppLayout>
  );
}
