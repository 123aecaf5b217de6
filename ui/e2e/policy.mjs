// The page's security policy as the program's window serves it: the directives configured in
// config/context.cpp, a hash source for every script of the built page, and the media endpoint's
// origin for images and players. The browser tests serve every page document under it, so a
// script, style, font, fetch or picture the window would block shows up here too.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, "../..");

/** The directives of the compiled-in context, in their order: [[name, [sources...]], ...]. */
export function configuredDirectives(source = readFileSync(path.join(repoRoot, "config", "context.cpp"), "utf8")) {
  const block = /security\.policy\s*=\s*\{([\s\S]*?)\n\s*\};/.exec(source);
  if (!block) throw new Error("config/context.cpp holds no page policy");
  const directives = [];
  for (const m of block[1].matchAll(/\{\s*"([a-z-]+)"\s*,\s*\{([^}]*)\}\s*\}/g)) {
    directives.push([m[1], [...m[2].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((s) => s[1])]);
  }
  if (directives.length === 0) throw new Error("the page policy of config/context.cpp has no directives");
  return directives;
}

/** One hash source per script file of the built page, as the window adds them. */
export function scriptHashes(dist = path.join(repoRoot, "ui", "dist")) {
  const hashes = new Set();
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.m?js$/.test(e.name)) hashes.add(`'sha256-${createHash("sha256").update(readFileSync(p)).digest("base64")}'`);
    }
  };
  walk(dist);
  return [...hashes];
}

/** The policy text the window serves, with `mediaOrigin` as its media endpoint. */
export function pagePolicy(mediaOrigin) {
  const served = configuredDirectives().map(([name, sources]) => [name, [...sources]]);
  const find = (name) => served.find(([n]) => n === name);
  const add = (name, sources) => {
    const d = find(name);
    if (d) d[1].push(...sources);
    else served.push([name, sources]);
  };
  const hashes = scriptHashes();
  if (hashes.length > 0) {
    if (!find("script-src")) served.push(["script-src", [...(find("default-src")?.[1] ?? [])]]);
    find("script-src")[1].push(...hashes);
  }
  add("img-src", [mediaOrigin]);
  add("media-src", ["'self'", "asset:", mediaOrigin]);
  return served.map(([name, sources]) => [name, ...sources].join(" ")).join("; ");
}
