// The first script is what the splash and the dashboard wait for: it holds the modules that
// main.tsx reaches through static imports, while every other page comes as a chunk of its own
// (dynamic imports). The form controls of the component kit (select, slider, number input...) are
// the largest part of what only those pages use, so the first script must not reach them.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const srcDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");

function moduleFile(base: string): string {
  for (const ext of ["", ".tsx", ".ts", "/index.tsx", "/index.ts"]) {
    try {
      readFileSync(base + ext);
      return base + ext;
    } catch {
      // the next candidate
    }
  }
  throw new Error(`no module at ${base}`);
}

// The page's own modules reached from `entry` through static imports (type-only ones drop out of
// the build, dynamic ones become chunks of their own).
function staticGraph(entry: string): Set<string> {
  const seen = new Set<string>();
  const walk = (file: string) => {
    if (seen.has(file)) return;
    seen.add(file);
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/^(?:import|export)\s+(?!type\b)[^;]*?\bfrom\s+"(\.[^"]+)"/gms)) {
      walk(moduleFile(resolve(dirname(file), m[1])));
    }
  };
  walk(entry);
  return seen;
}

describe("the first script", () => {
  const graph = staticGraph(resolve(srcDir, "main.tsx"));
  const name = (f: string) => f.slice(srcDir.length + 1);

  it("holds the splash, the layout and the dashboard", () => {
    const names = [...graph].map(name);
    for (const f of ["components/SplashScreen.tsx", "components/layout/AppLayout.tsx", "features/dashboard/DashboardPage.tsx"])
      expect(names).toContain(f);
  });

  it("reaches neither the other pages nor the kit's form controls", () => {
    const names = [...graph].map(name);
    expect(names).not.toContain("components/ui/kit.tsx");
    expect(names.filter((f) => /^features\/(video|batch|image|settings)\//.test(f))).toEqual([]);
  });
});
