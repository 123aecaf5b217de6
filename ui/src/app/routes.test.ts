import { describe, expect, it } from "vitest";
import { isEntryActive, navEntries } from "./nav";
import { rootRouteChildren } from "./routeTree";
import { createAppRouter } from "./router";

describe("route table", () => {
  it("has six pages, each with its own id, path and tree key", () => {
    const router = createAppRouter();
    const pages = Object.entries(rootRouteChildren).map(([key, route]) => [key, route.id, route.fullPath]);
    expect(pages).toEqual([
      ["rootIndexRoute", "/(root)/", "/"],
      ["rootCompressRoute", "/(root)/compress", "/compress"],
      ["rootBatchRoute", "/(root)/batch", "/batch"],
      ["rootImageCompressRoute", "/(root)/image-compress", "/image-compress"],
      ["rootImageBatchRoute", "/(root)/image-batch", "/image-batch"],
      ["rootSettingsRoute", "/(root)/settings", "/settings"],
    ]);
    expect(Object.keys(router.routesById).sort()).toEqual(["__root__", ...pages.map((p) => p[1])].sort());
    expect(new Set(navEntries.map((e) => e.path)).size).toBe(navEntries.length);
    expect(navEntries.map((e) => e.path)).toEqual(pages.map((p) => p[2]));
  });

  it.each([
    ["/", "/(root)/"],
    ["/compress", "/(root)/compress"],
    ["/image-batch", "/(root)/image-batch"],
    ["/settings", "/(root)/settings"],
  ])("the router resolves %s to %s", (path, routeId) => {
    const router = createAppRouter();
    expect(router.matchRoutes(path, {}).at(-1)?.routeId).toBe(routeId);
  });
});

it("takes the document's own address for the dashboard and leaves the address alone", async () => {
  window.history.replaceState(null, "", "/index.html?x=1");
  const router = createAppRouter();
  await router.load();
  expect(router.state.location.pathname).toBe("/");
  expect(router.state.matches.at(-1)?.routeId).toBe("/(root)/");
  expect(window.location.pathname).toBe("/index.html");
  window.history.replaceState(null, "", "/");
});

describe("sidebar entry activity", () => {
  const activeFor = (current: string) => navEntries.filter((e) => isEntryActive(e.path, current)).map((e) => e.label);
  it.each([
    ["/", ["Dashboard"]],
    ["/compress", ["Compress Video"]],
    ["/compress/result", ["Compress Video"]],
    ["/batch", ["Batch Videos"]],
    ["/image-compress", ["Compress Image"]],
    ["/image-batch/x", ["Batch Images"]],
    ["/settings", ["Settings"]],
    ["/elsewhere", []],
  ])("%s marks %j", (current, labels) => {
    expect(activeFor(current)).toEqual(labels);
  });
});
