import { expect, it } from "vitest";
import { classMerge } from "./class-merge";

it("skips empty values and lets the later of two conflicting classes win", () => {
  expect(classMerge("font-medium p-2", false, null, undefined, "", ["m-1"], { "text-red-500": true, hidden: false }, "p-3")).toBe(
    "font-medium m-1 text-red-500 p-3",
  );
  expect(classMerge("bg-zinc-200 dark:bg-zinc-800", "bg-red-500")).toBe("dark:bg-zinc-800 bg-red-500");
});
