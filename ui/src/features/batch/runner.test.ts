import { beforeEach, describe, expect, it } from "vitest";
import { statsStore } from "../../stores/stats";
import { installFakeBridge } from "../../test/fake-bridge";
import {
  folderOf,
  moveFailedText,
  removeRow,
  retryRow,
  runBatch,
  scanFolder,
  skippedText,
  skipRow,
  summarize,
  targetName,
  uniqueOutputPath,
  type BatchItem,
  type BatchJob,
  type Compressed,
  type ConflictPolicy,
} from "./runner";

const out = "/in/Kestrelshrink Output";

/** A back end over an in-memory set of files: metadata answers for existing files only, moves
 * and deletes change the set, and compressions write "/assets/<n>" of the given size. */
function fakeFiles(initial: Record<string, number>, options: { failMove?: boolean; failFolder?: boolean } = {}) {
  const files = new Map(Object.entries(initial));
  let n = 0;
  const bridge = installFakeBridge({
    get_file_metadata: ({ filePath }: { filePath: string }) => {
      if (!files.has(filePath)) throw "No such file or directory (os error 2)";
      return { path: filePath, fileName: filePath.split("/").pop(), mimeType: "x", extension: "", size: files.get(filePath) };
    },
    create_directory: () => {
      if (options.failFolder) throw "Permission denied (os error 13)";
      return null;
    },
    move_file: ({ from, to }: { from: string; to: string }) => {
      if (options.failMove) throw "Permission denied (os error 13)";
      files.set(to, files.get(from) ?? 0);
      files.delete(from);
      return null;
    },
    delete_file: ({ path }: { path: string }) => {
      files.delete(path);
      return null;
    },
  });
  const compressed = (size: number) => {
    const path = `/assets/${n++}`;
    files.set(path, size);
    return { filePath: path, size };
  };
  return { files, bridge, compressed };
}

function listOf(rows: BatchItem[]) {
  let current = rows;
  return {
    get: () => current,
    update: (i: number, patch: Partial<BatchItem>) => (current = current.map((r, j) => (i === j ? { ...r, ...patch } : r))),
  };
}

// A row without a size is written with null here, as the scan leaves the key out.
const pending = (name: string, originalSize: number | null = 1000): BatchItem => ({
  path: `/in/${name}`,
  name,
  status: "pending",
  ...(originalSize === null ? {} : { originalSize }),
});

function job(list: ReturnType<typeof listOf>, compress: BatchJob["compress"], over: Partial<BatchJob> = {}): BatchJob {
  return {
    historyPrefix: "batch-",
    targetExtension: "mp4",
    conflictPolicy: "rename",
    compress,
    list,
    isPaused: () => false,
    isStopped: () => false,
    ...over,
  };
}

beforeEach(() => {
  statsStore.recentActivities = [];
  statsStore.totalSavedBytes = 0;
  statsStore.filesProcessed = 0;
});

describe("names and paths", () => {
  it.each([
    ["clip.mov", "mp4", "clip.mp4"],
    ["photo.png", "jpeg", "photo.jpeg"],
    ["archive.tar.gz", "mp4", "archive.tar.mp4"],
    ["noext", "mp4", "noext"],
  ])("%s as %s is written as %s", (name, ext, expected) => {
    expect(targetName(name, ext)).toBe(expected);
  });

  it.each([
    ["/a/b/c.mp4", "/a/b"],
    ["C:\\videos\\c.mp4", "C:/videos"],
  ])("the folder of %s is %s", (path, expected) => {
    expect(folderOf(path)).toBe(expected);
  });

  it.each([
    [["/o/clip.mp4", "/o/clip (1).mp4"], "/o/clip.mp4", "/o/clip (2).mp4"],
    [[], "/o/clip.mp4", "/o/clip.mp4"],
    [["/o/.hidden"], "/o/.hidden", "/o/.hidden (1)"],
    [["/o/noext"], "/o/noext", "/o/noext (1)"],
  ])("with %j taken, %s becomes %s", async (taken, path, expected) => {
    const existing = new Set(taken);
    expect(await uniqueOutputPath(path, async (p) => existing.has(p))).toBe(expected);
  });
});

describe("folder scan", () => {
  it("takes the files of the page's types in listing order, case aside, never folders", async () => {
    installFakeBridge({
      "plugin:fs|read_dir": [
        { name: "A.MP4", isDirectory: false, isFile: true, isSymlink: false },
        { name: "notes.txt", isDirectory: false, isFile: true, isSymlink: false },
        { name: "c.mkv", isDirectory: true, isFile: false, isSymlink: false },
        { name: "b.mov", isDirectory: false, isFile: true, isSymlink: false },
      ],
      get_file_metadata: ({ filePath }: { filePath: string }) => {
        if (filePath.endsWith("b.mov")) throw "unreadable";
        return { size: 1500 };
      },
    });
    const rows = await scanFolder("/in", ["mp4", "mov", "mkv", "webm", "avi"]);
    expect(rows).toEqual([
      { path: "/in/A.MP4", name: "A.MP4", status: "pending", originalSize: 1500, originalSizeFormatted: "1.5 kB" },
      { path: "/in/b.mov", name: "b.mov", status: "pending" },
    ]);
  });
});

describe("queue run", () => {
  it("processes the pending rows in order, records each started row and completes those with sizes", async () => {
    const { files, compressed } = fakeFiles({});
    const list = listOf([pending("a.mov"), { ...pending("b.mov"), status: "completed" }, pending("c.mov", null)]);
    const outcome = await runBatch(job(list, async () => compressed(400)));
    expect(outcome).toEqual({ kind: "finished", completed: 3, total: 3 });
    expect(list.get().map((r) => [r.status, r.savingsPercentage])).toEqual([
      ["completed", 60],
      ["completed", undefined],
      ["completed", 0],
    ]);
    expect([...files.keys()].sort()).toEqual([`${out}/a.mp4`, `${out}/c.mp4`]);
    expect(statsStore.recentActivities.map((e) => [e.id, e.status])).toEqual([
      ["batch-2", "failed"],
      ["batch-0", "completed"],
    ]);
  });

  // Every started row leaves the history either completed or failed, never running; only a
  // completed one with both sizes counts in the totals.
  it.each<[string, Record<string, number>, BatchItem, (c: ReturnType<typeof fakeFiles>["compressed"]) => Promise<Compressed>, Partial<BatchItem>, { failMove?: boolean }?]>([
    ["a rejected compression", {}, pending("a.mov"), async () => Promise.reject("ffmpeg exited with 1"), { status: "error" }],
    ["a target kept by the skip policy", { [`${out}/a.mp4`]: 5 }, pending("a.mov"), async (c) => c(10), { status: "skipped" }],
    ["an input without a size", {}, pending("a.mov", null), async (c) => c(10), { status: "completed", savingsPercentage: 0 }],
    [
      "an output whose size cannot be read",
      {},
      pending("a.mov"),
      async (c) => ({ ...c(10), size: 0, sizeText: "" }),
      { status: "completed", compressedSizeFormatted: "", savingsPercentage: 0 },
    ],
    ["an output that cannot be moved", {}, pending("a.mov"), async (c) => c(10), { status: "error" }, { failMove: true }],
  ])("%s leaves a failed history entry and the totals alone", async (_name, initial, row, compress, expected, options) => {
    const { compressed } = fakeFiles(initial, options);
    const list = listOf([row]);
    await runBatch(job(list, () => compress(compressed), { conflictPolicy: "skip" }));
    expect(list.get()[0]).toMatchObject(expected);
    expect(statsStore.recentActivities.map((e) => [e.id, e.status])).toEqual([["batch-0", "failed"]]);
    expect([statsStore.filesProcessed, statsStore.totalSavedBytes]).toEqual([0, 0]);
  });

  it.each<[ConflictPolicy, string[], string]>([
    ["rename", [`${out}/clip.mp4`, `${out}/clip (1).mp4`, `${out}/clip (2).mp4`], "completed"],
    ["overwrite", [`${out}/clip.mp4`, `${out}/clip (1).mp4`], "completed"],
    ["skip", [`${out}/clip.mp4`, `${out}/clip (1).mp4`, "/assets/0"], "skipped"],
  ])("an existing target with policy %s", async (policy, expected, status) => {
    const { files, compressed } = fakeFiles({ [`${out}/clip.mp4`]: 7, [`${out}/clip (1).mp4`]: 7 });
    const list = listOf([pending("clip.mov")]);
    const outcome = await runBatch(job(list, async () => compressed(400), { conflictPolicy: policy }));
    expect([...files.keys()].sort()).toEqual(expected.sort());
    expect(list.get()[0].status).toBe(status);
    if (policy === "overwrite") expect(files.get(`${out}/clip.mp4`)).toBe(400);
    if (policy === "skip") {
      expect(list.get()[0].error).toBe(skippedText);
      expect(outcome).toEqual({ kind: "finished", completed: 0, total: 1 });
    }
  });

  // a.mov and a.webm both give a.mp4: the second output takes a free name, since the first
  // is this run's own, not a file the policy speaks of.
  it.each<[ConflictPolicy, Record<string, number>, string[]]>([
    ["rename", {}, [`${out}/a.mp4`, `${out}/a (1).mp4`]],
    ["overwrite", {}, [`${out}/a.mp4`, `${out}/a (1).mp4`]],
    ["skip", {}, [`${out}/a.mp4`, `${out}/a (1).mp4`]],
    ["overwrite", { [`${out}/a.mp4`]: 7 }, [`${out}/a.mp4`, `${out}/a (1).mp4`]],
  ])("two inputs with one target name under policy %s keep both outputs (existing %j)", async (policy, initial, expected) => {
    const { files, compressed } = fakeFiles(initial);
    const list = listOf([pending("a.mov"), pending("a.webm")]);
    let size = 100;
    await runBatch(job(list, async () => compressed((size += 100)), { conflictPolicy: policy }));
    expect(list.get().map((r) => r.status)).toEqual(["completed", "completed"]);
    expect([...files.keys()].sort()).toEqual(expected.sort());
    expect([files.get(`${out}/a.mp4`), files.get(`${out}/a (1).mp4`)]).toEqual([200, 300]);
  });

  it("a rejected compression marks its row and the run goes on", async () => {
    const { compressed } = fakeFiles({});
    const list = listOf([pending("a.mov"), pending("b.mov")]);
    const outcome = await runBatch(
      job(list, async (item) => {
        if (item.name === "a.mov") throw "ffmpeg exited with 1";
        return compressed(10);
      }),
    );
    expect(list.get().map((r) => [r.status, r.error])).toEqual([
      ["error", "Compression failed"],
      ["completed", undefined],
    ]);
    expect(outcome).toMatchObject({ completed: 1, total: 2 });
    expect(statsStore.recentActivities.find((e) => e.id === "batch-0")?.status).toBe("failed");
  });

  it("an output that cannot be moved leaves its row in error, not completed", async () => {
    const { compressed } = fakeFiles({}, { failMove: true });
    const list = listOf([pending("a.mov")]);
    await runBatch(job(list, async () => compressed(10)));
    expect(list.get()[0]).toMatchObject({ status: "error", error: moveFailedText });
    expect(statsStore.filesProcessed).toBe(0);
  });

  it("the output folder lies beside the inputs when the folder's name holds a backslash", async () => {
    const { files, compressed } = fakeFiles({});
    const row: BatchItem = { path: "/in/Trip\\2024/a.mov", name: "a.mov", status: "pending", originalSize: 1000 };
    await runBatch(job(listOf([row]), async () => compressed(400)));
    expect([...files.keys()]).toEqual(["/in/Trip\\2024/Kestrelshrink Output/a.mp4"]);
  });

  it("without an output folder no row changes", async () => {
    fakeFiles({}, { failFolder: true });
    const list = listOf([pending("a.mov")]);
    expect(await runBatch(job(list, async () => ({ filePath: "/x", size: 1 })))).toEqual({ kind: "no-output-folder" });
    expect(list.get()[0].status).toBe("pending");
    expect(statsStore.recentActivities).toEqual([]);
  });

  it("a pause lets the running row finish and holds the next until resumed", async () => {
    const { compressed } = fakeFiles({});
    let paused = false;
    const list = listOf([pending("a.mov"), pending("b.mov")]);
    const started: string[] = [];
    const run = runBatch(
      job(
        list,
        async (item) => {
          started.push(item.name);
          paused = true;
          return compressed(10);
        },
        { isPaused: () => paused },
      ),
    );
    await new Promise((r) => setTimeout(r, 600));
    expect(started).toEqual(["a.mov"]);
    expect(list.get().map((r) => r.status)).toEqual(["completed", "pending"]);
    paused = false;
    await run;
    expect(started).toEqual(["a.mov", "b.mov"]);
  });

  it("a stopped run ends before the next row", async () => {
    const { compressed } = fakeFiles({});
    let stopped = false;
    const list = listOf([pending("a.mov"), pending("b.mov")]);
    const outcome = await runBatch(
      job(
        list,
        async () => {
          stopped = true;
          return compressed(10);
        },
        { isStopped: () => stopped },
      ),
    );
    expect(outcome).toEqual({ kind: "stopped" });
    expect(list.get().map((r) => r.status)).toEqual(["completed", "pending"]);
  });
});

describe("rows and summary", () => {
  const rows: BatchItem[] = [
    { ...pending("a.png", 1000), status: "completed", compressedSize: 400 },
    { ...pending("b.png", null), status: "completed", compressedSize: 100 },
    { ...pending("c.png"), status: "error", error: "Compression failed" },
    { ...pending("d.png"), status: "skipped", error: skippedText },
    pending("e.png"),
  ];

  it("sums the completed rows, a missing size counting 0", () => {
    expect(summarize(rows)).toEqual({ total: 5, completed: 2, errors: 1, pending: 1, totalSaved: 500, avgSavings: 50 });
    expect(summarize([]).avgSavings).toBe(0);
  });

  it("Skip acts on pending rows, Retry on error and skipped rows, both clearing the error", () => {
    expect(skipRow(rows, "/in/e.png")[4]).toMatchObject({ status: "skipped", error: undefined });
    expect(skipRow(rows, "/in/a.png")[0].status).toBe("completed");
    expect(retryRow(rows, "/in/c.png")[2]).toMatchObject({ status: "pending", error: undefined });
    expect(retryRow(rows, "/in/d.png")[3]).toMatchObject({ status: "pending", error: undefined });
    expect(retryRow(rows, "/in/a.png")[0].status).toBe("completed");
    expect(removeRow(rows, "/in/b.png").map((r) => r.name)).toEqual(["a.png", "c.png", "d.png", "e.png"]);
  });
});
