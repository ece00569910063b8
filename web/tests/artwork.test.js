// @vitest-environment node
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { decodePng, readChunks, readHeader } from "../artwork/png.mjs";

const icon = (name) => readFileSync(fileURLToPath(new URL(`../../icons/${name}`, import.meta.url)));

function meanOf(image, fn) {
  let sum = 0;
  let count = 0;
  for (let i = 0; i < image.data.length; i += 4) {
    if (image.data[i + 3] < 128) continue;
    sum += fn(image.data[i], image.data[i + 1], image.data[i + 2]);
    count += 1;
  }
  return sum / count;
}
const luma = (r, g, b) => 0.299 * r + 0.587 * g + 0.114 * b;
const chroma = (r, g, b) => Math.max(r, g, b) - Math.min(r, g, b);

describe("tray images", () => {
  const names = ["tray-idle.png", "tray-pulse-dark.png", "tray-pulse-light.png"];

  it.each(names)("%s is 44 × 44 8-bit RGBA, not interlaced, with only IHDR, IDAT and IEND", (name) => {
    const png = icon(name);
    expect(readHeader(png)).toEqual({ width: 44, height: 44, bitDepth: 8, colorType: 6, interlace: 0 });
    const types = readChunks(png).map((c) => c.type);
    expect(types[0]).toBe("IHDR");
    expect(types.at(-1)).toBe("IEND");
    expect(new Set(types)).toEqual(new Set(["IHDR", "IDAT", "IEND"]));
    const image = decodePng(png);
    // Transparent ground: the corners are clear.
    expect(image.data[3]).toBe(0);
    expect(image.data[image.data.length - 1]).toBe(0);
  });

  it("are grey when idle and coloured, darker and lighter, when pulsing", () => {
    const [idle, dark, light] = names.map((n) => decodePng(icon(n)));
    expect(meanOf(idle, chroma)).toBe(0);
    expect(meanOf(dark, chroma)).toBeGreaterThan(10);
    expect(meanOf(light, chroma)).toBeGreaterThan(10);
    expect(meanOf(dark, luma)).toBeLessThan(meanOf(light, luma) - 20);
  });
});

describe("application icons", () => {
  it.each([
    ["32x32.png", 32],
    ["128x128.png", 128],
    ["128x128@2x.png", 256],
  ])("%s is %d px square, 8-bit RGBA with transparent corners", (name, side) => {
    const image = decodePng(icon(name));
    expect([image.width, image.height]).toEqual([side, side]);
    expect(image.data[3]).toBe(0);
    // The middle is covered.
    const mid = ((side / 2) * side + side / 2) * 4;
    expect(image.data[mid + 3]).toBe(255);
  });

  it("icon.ico is a directory of PNG images", () => {
    const ico = icon("icon.ico");
    expect(ico.readUInt16LE(0)).toBe(0);
    expect(ico.readUInt16LE(2)).toBe(1);
    const count = ico.readUInt16LE(4);
    expect(count).toBeGreaterThan(0);
    const sides = [];
    for (let i = 0; i < count; i++) {
      const at = 6 + 16 * i;
      const side = ico[at] || 256;
      const size = ico.readUInt32LE(at + 8);
      const offset = ico.readUInt32LE(at + 12);
      const header = readHeader(ico.subarray(offset, offset + size));
      expect([header.width, header.height]).toEqual([side, side]);
      sides.push(side);
    }
    expect(sides).toEqual(expect.arrayContaining([16, 32, 256]));
  });

  it("icon.icns is a list of typed PNG entries up to 1024 px", () => {
    const icns = icon("icon.icns");
    expect(icns.toString("latin1", 0, 4)).toBe("icns");
    expect(icns.readUInt32BE(4)).toBe(icns.length);
    const sides = {};
    for (let at = 8; at < icns.length; ) {
      const type = icns.toString("latin1", at, at + 4);
      const length = icns.readUInt32BE(at + 4);
      sides[type] = readHeader(icns.subarray(at + 8, at + length)).width;
      at += length;
    }
    expect(sides).toMatchObject({ ic07: 128, ic08: 256, ic09: 512, ic10: 1024 });
  });
});
