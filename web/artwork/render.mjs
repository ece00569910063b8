// Renders every bitmap of the artwork from quelta-mark.svg: the page's mark,
// the three tray images and the application icons. Needs rsvg-convert
// (Debian: librsvg2-bin). Run from web/: `npm run artwork`.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { decodePng, encodePng } from "./png.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const iconsDir = join(here, "..", "..", "icons");
const markSvg = readFileSync(join(here, "quelta-mark.svg"), "utf8");
const MARK_W = 310;
const MARK_H = 274;

// rsvg-convert writes extra chunks on some versions; decoding and encoding
// again leaves only IHDR, IDAT and IEND.
function rasterise(svg, width, height) {
  const png = execFileSync("rsvg-convert", ["-w", String(width), "-h", String(height)], {
    input: svg,
    maxBuffer: 64 * 1024 * 1024,
  });
  return decodePng(png);
}

// The mark as a nested element at (x, y) with the given size, inside a wrapper drawing.
function placeMark(x, y, width, height) {
  return markSvg
    .replace(/<\?xml[^>]*>/, "")
    .replace(/<svg\b[^>]*>/, (open) =>
      open.replace(/\swidth="[^"]*"/, "").replace(/\sheight="[^"]*"/, "").replace(
        "<svg",
        `<svg x="${x}" y="${y}" width="${width}" height="${height}"`,
      ),
    );
}

// A square drawing with the mark centred in it, scaled to `share` of the side.
function squareSvg(side, share, ground) {
  const w = side * share;
  const h = (w * MARK_H) / MARK_W;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${side}" height="${side}" viewBox="0 0 ${side} ${side}">
${ground}
${placeMark((side - w) / 2, (side - h) / 2, w, h)}
</svg>`;
}

function mapPixels(image, fn) {
  const data = Buffer.from(image.data);
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b] = fn(data[i], data[i + 1], data[i + 2]);
    data[i] = Math.max(0, Math.min(255, Math.round(r)));
    data[i + 1] = Math.max(0, Math.min(255, Math.round(g)));
    data[i + 2] = Math.max(0, Math.min(255, Math.round(b)));
  }
  return { ...image, data };
}

const grey = (r, g, b) => {
  const y = 0.299 * r + 0.587 * g + 0.114 * b;
  return [y, y, y];
};
const darker = (r, g, b) => [r * 0.72, g * 0.72, b * 0.72];
const lighter = (r, g, b) => [r + (255 - r) * 0.28, g + (255 - g) * 0.28, b + (255 - b) * 0.28];

function write(path, bytes) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
  console.log(`${path} (${bytes.length} bytes)`);
}

// The page's mark, at its own size.
write(join(here, "..", "src", "assets", "quelta-mark.png"), encodePng(rasterise(markSvg, MARK_W, MARK_H)));

// Tray: the mark alone on a transparent ground, filling the 44 px square.
const tray = rasterise(squareSvg(44, 1, ""), 44, 44);
write(join(iconsDir, "tray-idle.png"), encodePng(mapPixels(tray, grey)));
write(join(iconsDir, "tray-pulse-dark.png"), encodePng(mapPixels(tray, darker)));
write(join(iconsDir, "tray-pulse-light.png"), encodePng(mapPixels(tray, lighter)));

// Application icon: the mark on a dark navy rounded square with transparent corners.
const APP_SIDE = 1024;
const appGround = `<defs><linearGradient id="navy" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#16284a"/><stop offset="1" stop-color="#0b1220"/></linearGradient></defs>
<rect x="0" y="0" width="${APP_SIDE}" height="${APP_SIDE}" rx="230" fill="url(#navy)"/>`;
const appSvg = squareSvg(APP_SIDE, 0.74, appGround);
const appPng = (side) => encodePng(rasterise(appSvg, side, side));
// The same drawing, for desktops that scale the icon themselves (hicolor's scalable size).
write(join(iconsDir, "app.svg"), appSvg);

const sizes = new Map();
const atSize = (side) => {
  if (!sizes.has(side)) sizes.set(side, appPng(side));
  return sizes.get(side);
};

write(join(iconsDir, "32x32.png"), atSize(32));
write(join(iconsDir, "128x128.png"), atSize(128));
write(join(iconsDir, "128x128@2x.png"), atSize(256));

// ICNS: a list of typed PNG entries.
const ICNS_TYPES = [
  ["icp4", 16],
  ["icp5", 32],
  ["ic11", 32],
  ["ic12", 64],
  ["ic07", 128],
  ["ic13", 256],
  ["ic08", 256],
  ["ic14", 512],
  ["ic09", 512],
  ["ic10", 1024],
];
const icnsEntries = ICNS_TYPES.map(([type, side]) => {
  const png = atSize(side);
  const head = Buffer.alloc(8);
  head.write(type, 0, "latin1");
  head.writeUInt32BE(8 + png.length, 4);
  return Buffer.concat([head, png]);
});
const icnsBody = Buffer.concat(icnsEntries);
const icnsHead = Buffer.alloc(8);
icnsHead.write("icns", 0, "latin1");
icnsHead.writeUInt32BE(8 + icnsBody.length, 4);
write(join(iconsDir, "icon.icns"), Buffer.concat([icnsHead, icnsBody]));

// ICO: a directory of PNG-compressed entries.
const ICO_SIDES = [16, 24, 32, 48, 64, 128, 256];
const icoHead = Buffer.alloc(6 + 16 * ICO_SIDES.length);
icoHead.writeUInt16LE(0, 0);
icoHead.writeUInt16LE(1, 2);
icoHead.writeUInt16LE(ICO_SIDES.length, 4);
let offset = icoHead.length;
const icoImages = ICO_SIDES.map((side, i) => {
  const png = atSize(side);
  const at = 6 + 16 * i;
  icoHead[at] = side >= 256 ? 0 : side;
  icoHead[at + 1] = side >= 256 ? 0 : side;
  icoHead[at + 2] = 0; // no palette
  icoHead[at + 3] = 0;
  icoHead.writeUInt16LE(1, at + 4); // planes
  icoHead.writeUInt16LE(32, at + 6); // bits per pixel
  icoHead.writeUInt32LE(png.length, at + 8);
  icoHead.writeUInt32LE(offset, at + 12);
  offset += png.length;
  return png;
});
write(join(iconsDir, "icon.ico"), Buffer.concat([icoHead, ...icoImages]));
