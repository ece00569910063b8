// @vitest-environment node
// Checks the build in web/dist, which `npm run build` writes before the tests run.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, describe, expect, it } from "vitest";
import { readChunks, readHeader } from "../artwork/png.mjs";

const dist = fileURLToPath(new URL("../dist", import.meta.url));

function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? listFiles(join(dir, entry.name)) : [join(dir, entry.name)],
  );
}

describe("the built page", () => {
  let files;
  let html;
  beforeAll(() => {
    if (!existsSync(join(dist, "index.html"))) {
      throw new Error(`${dist} holds no build: run "npm run build" in web/ before "npm test"`);
    }
    files = listFiles(dist).map((f) => relative(dist, f).split("\\").join("/")).sort();
    html = readFileSync(join(dist, "index.html"), "utf8");
  });

  const named = (pattern) => files.find((f) => pattern.test(f));

  it("holds exactly the document, one script, one style sheet and the mark", () => {
    expect(files).toHaveLength(4);
    expect(files).toContain("index.html");
    expect(named(/^assets\/index-[\w-]{8}\.js$/)).toBeDefined();
    expect(named(/^assets\/index-[\w-]{8}\.css$/)).toBeDefined();
    expect(named(/^assets\/quelta-mark-[\w-]{8}\.png$/)).toBeDefined();
  });

  it("has a document with no inline script or style", () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    expect(scripts).toHaveLength(1);
    const [, attrs, body] = scripts[0];
    expect(body.trim()).toBe("");
    expect(attrs).toMatch(/\btype="module"/);
    expect(attrs).toMatch(/\scrossorigin(\s|>|$|="")/);
    expect(attrs).toContain(`src="/${named(/\.js$/)}"`);
    expect(html).not.toMatch(/<style\b/i);
    expect(html).not.toMatch(/\sstyle=/i);
    expect(html).not.toMatch(/\son[a-z]+=/i);
    expect(html).not.toMatch(/\snonce=/i);
    expect(html).not.toMatch(/javascript:/i);
  });

  it("has the head and body the shell expects", () => {
    expect(html).toMatch(/^<!doctype html>/i);
    expect(html).toMatch(/<html lang="pt">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0"');
    expect(html).toContain("<title>QueltaVPN</title>");
    const links = [...html.matchAll(/<link\b[^>]*>/gi)].map((m) => m[0]);
    expect(links).toHaveLength(1);
    expect(links[0]).toContain('rel="stylesheet"');
    expect(links[0]).toMatch(/\scrossorigin(\s|>|="")/);
    expect(links[0]).toContain(`href="/${named(/\.css$/)}"`);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    // The document names no other asset: the script loads the mark itself.
    expect(html).not.toContain("quelta-mark");
  });

  it("loads the mark from the script by its root path", () => {
    const script = readFileSync(join(dist, named(/\.js$/)), "utf8");
    const path = `/${named(/\.png$/)}`;
    // Checked as booleans: a failure should not print the whole bundle.
    const quoted = ['"', "'", "`"].some((q) => script.includes(`${q}${path}${q}`));
    expect(quoted, `the script names ${path}`).toBe(true);
    expect(script.includes("data:image/png"), "the script inlines no PNG").toBe(false);
  });

  it("ships the mark as a 310 × 274 8-bit RGBA PNG", () => {
    const png = readFileSync(join(dist, named(/\.png$/)));
    expect(readHeader(png)).toEqual({ width: 310, height: 274, bitDepth: 8, colorType: 6, interlace: 0 });
    expect(readChunks(png).map((c) => c.type)).toEqual(["IHDR", "IDAT", "IEND"]);
  });
});
