import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ActivityEntry } from "../../stores/stats";
import { activityDetail, RecentActivityList } from "./DashboardPage";

const at = new Date(2026, 0, 2, 14, 5, 9).getTime();
const time = new Date(at).toLocaleTimeString();
const entry = (over: Partial<ActivityEntry>): ActivityEntry => ({
  id: "a", fileName: "clip.mp4", originalSize: 2_500_000, compressedSize: null, status: "processing",
  timestamp: at, savedBytes: 0, ...over,
});

describe("recent activity", () => {
  it.each([
    ["a completed entry", entry({ status: "completed", compressedSize: 1_200_000 }), `${time} • 2.5 MB -> 1.2 MB`],
    ["a completed entry with no output size", entry({ status: "completed", compressedSize: 0 }), `${time} • 2.5 MB -> `],
    ["a processing entry", entry({}), `${time} • Processing...`],
    ["a failed entry", entry({ status: "failed" }), `${time} • Not completed`],
  ])("the detail line of %s", (_n, e, expected) => {
    expect(activityDetail(e)).toBe(expected);
  });

  it("shows the empty panel without entries and one line per entry otherwise, in order", () => {
    const { rerender } = render(<RecentActivityList activities={[]} />);
    expect(screen.getByText("No Recent Activity")).toBeTruthy();
    rerender(
      <RecentActivityList
        activities={[
          entry({ id: "n", fileName: "new.mov" }),
          entry({ id: "f", fileName: "bad.avi", status: "failed" }),
          entry({ id: "o", fileName: "old.mkv", status: "completed", compressedSize: 1 }),
        ]}
      />,
    );
    const lines = screen.getByTestId("recent-activity-list").querySelectorAll("li");
    expect([...lines].map((li) => li.textContent)).toEqual([
      `new.mov${time} • Processing...Processing`,
      `bad.avi${time} • Not completedFailed`,
      `old.mkv${time} • 2.5 MB -> 1 BCompleted`,
    ]);
  });
});
