import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ActivityEntry } from "./stats";

const key = "kestrel_compress_stats";

async function freshStore(stored?: string) {
  if (stored !== undefined) localStorage.setItem(key, stored);
  vi.resetModules();
  return import("./stats");
}

const processing = (id: string, originalSize = 1000, timestamp = 1): ActivityEntry => ({
  id,
  fileName: `${id}.mp4`,
  originalSize,
  compressedSize: null,
  status: "processing",
  timestamp,
  savedBytes: 0,
});

// The store writes once per script step.
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => localStorage.clear());

describe("StatsStore", () => {
  it("marks the entries a killed program left processing as failed when the page starts, and stores that", async () => {
    const done = { ...processing("done", 1000, 1), status: "completed", compressedSize: 400, savedBytes: 600 };
    const stored = { totalSavedBytes: 600, filesProcessed: 1, recentActivities: [processing("cut", 1000, 2), done, { ...processing("old", 1, 0), status: "failed" }] };
    const s = await freshStore(JSON.stringify(stored));
    expect(s.statsStore.recentActivities.map((e) => [e.id, e.status])).toEqual([["cut", "failed"], ["done", "completed"], ["old", "failed"]]);
    expect([s.statsStore.totalSavedBytes, s.statsStore.filesProcessed]).toEqual([600, 1]);
    await flush();
    expect(JSON.parse(localStorage.getItem(key)!).recentActivities[0]).toEqual({ ...processing("cut", 1000, 2), status: "failed" });
  });

  it("keeps the 50 newest entries after 51 additions and leaves the totals alone", async () => {
    const s = await freshStore();
    for (let i = 0; i < 51; i++) s.addActivity(processing(`job-${i}`));
    expect(s.statsStore.recentActivities).toHaveLength(50);
    expect(s.statsStore.recentActivities[0].id).toBe("job-50");
    expect(s.statsStore.recentActivities.at(-1)!.id).toBe("job-1");
    expect([s.statsStore.totalSavedBytes, s.statsStore.filesProcessed]).toEqual([0, 0]);
  });

  it.each([
    ["a smaller output", 1000, 400, 600],
    ["a larger output", 1000, 1500, 0],
  ])("completing with %s saves max(0, original - compressed)", async (_n, original, compressed, saved) => {
    const s = await freshStore();
    s.addActivity(processing("a", original, 7));
    s.completeActivity("a", original, compressed);
    expect(s.statsStore.recentActivities[0]).toEqual({
      id: "a", fileName: "a.mp4", originalSize: original, compressedSize: compressed,
      status: "completed", timestamp: 7, savedBytes: saved,
    });
    expect(s.statsStore.totalSavedBytes).toBe(saved);
    expect(s.statsStore.filesProcessed).toBe(1);
  });

  it("never counts one job twice", async () => {
    const s = await freshStore();
    s.addActivity(processing("a"));
    s.completeActivity("a", 1000, 100);
    s.completeActivity("a", 1000, 10);
    expect(s.statsStore.filesProcessed).toBe(1);
    expect(s.statsStore.totalSavedBytes).toBe(900);
    expect(s.statsStore.recentActivities[0].compressedSize).toBe(100);
  });

  it("records a completion of an unknown id as an Unknown File entry without trimming", async () => {
    const s = await freshStore();
    for (let i = 0; i < 50; i++) s.addActivity(processing(`job-${i}`));
    s.completeActivity("gone", 500, 200);
    expect(s.statsStore.recentActivities).toHaveLength(51);
    expect(s.statsStore.recentActivities[0]).toMatchObject({
      id: "gone", fileName: "Unknown File", originalSize: 500, compressedSize: 200, status: "completed", savedBytes: 300,
    });
    expect([s.statsStore.totalSavedBytes, s.statsStore.filesProcessed]).toEqual([300, 1]);
    s.addActivity(processing("next"));
    expect(s.statsStore.recentActivities).toHaveLength(51);
  });

  it("completes the newest processing entry when two runs reuse an id", async () => {
    const s = await freshStore();
    s.addActivity(processing("batch-0", 100, 1));
    s.addActivity(processing("batch-0", 200, 2));
    s.completeActivity("batch-0", 200, 50);
    expect(s.statsStore.recentActivities.map((e) => [e.timestamp, e.status])).toEqual([
      [2, "completed"],
      [1, "processing"],
    ]);
  });

  it("stores the whole store with its keys in order, once per step", async () => {
    const s = await freshStore();
    const setItem = vi.spyOn(Storage.prototype, "setItem");
    s.addActivity({ savedBytes: 0, timestamp: 5, status: "processing", compressedSize: null, originalSize: 9, fileName: "f", id: "x" });
    s.completeActivity("x", 9, 4);
    await flush();
    expect(setItem).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(key)).toBe(
      '{"totalSavedBytes":5,"filesProcessed":1,"recentActivities":[{"id":"x","fileName":"f","originalSize":9,"compressedSize":4,"status":"completed","timestamp":5,"savedBytes":5}]}',
    );
  });

  it("keeps the change in memory when storage refuses the write", async () => {
    const s = await freshStore();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    s.addActivity(processing("a"));
    await flush();
    expect(error).toHaveBeenCalledWith("Failed to save stats", expect.anything());
    expect(s.statsStore.recentActivities).toHaveLength(1);
  });

  it.each([
    ["nothing stored", undefined, { totalSavedBytes: 0, filesProcessed: 0, recentActivities: [] }],
    ["a stored store", '{"totalSavedBytes":3,"filesProcessed":2,"recentActivities":[]}',
      { totalSavedBytes: 3, filesProcessed: 2, recentActivities: [] }],
    ["JSON that is not an object", "null", { totalSavedBytes: 0, filesProcessed: 0, recentActivities: [] }],
    ["an object with a damaged list", '{"totalSavedBytes":3,"filesProcessed":1,"recentActivities":7}',
      { totalSavedBytes: 3, filesProcessed: 1, recentActivities: [] }],
  ])("loads %s", async (_n, stored, expected) => {
    const s = await freshStore(stored);
    expect({ ...s.statsStore, recentActivities: [...s.statsStore.recentActivities] }).toEqual(expected);
  });

  it("loads the defaults from text that does not parse and says so on the console", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const s = await freshStore("{not json");
    expect(s.statsStore.filesProcessed).toBe(0);
    expect(error).toHaveBeenCalledWith("Failed to load stats", expect.any(SyntaxError));
  });
});
