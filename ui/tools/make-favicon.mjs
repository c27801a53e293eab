// Draws the application icon and writes public/favicon.ico: one 240 x 240 image, 32-bit BGRA with
// an AND mask, in an ICO container. Pixel art on a 60 x 60 grid scaled 4x: a pale lavender
// hexagonal badge holding a light-cyan disc crossed by three dark-blue curved blades.
// Run with `node tools/make-favicon.mjs` when the artwork changes; the output is committed.
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const GRID = 60;
const SCALE = 4;
const SIZE = GRID * SCALE;

const TRANSPARENT = [0, 0, 0, 0];
const rgba = (hex) => [parseInt(hex.slice(1, 3), 16), parseInt(hex.slice(3, 5), 16), parseInt(hex.slice(5, 7), 16), 255];
const BADGE_EDGE = rgba("#7c6fd0");
const BADGE = rgba("#d9d2fc");
const BADGE_SHADE = rgba("#c3b8f7");
const DISC_EDGE = rgba("#1e3a8a");
const DISC = rgba("#a5f3fc");
const BLADE = rgba("#1e3a8a");

/** Distance-like measure of a point to a pointy-top hexagon of the given radius (< 1 inside). */
function hexMeasure(x, y, radius) {
  const ax = Math.abs(x);
  const ay = Math.abs(y);
  const w = (radius * Math.sqrt(3)) / 2;
  return Math.max(ax / w, (ax * 0.5 + ay * (Math.sqrt(3) / 2)) / w);
}

function cell(gx, gy) {
  const x = gx + 0.5 - GRID / 2;
  const y = gy + 0.5 - GRID / 2;
  const hex = hexMeasure(x, y, 29);
  if (hex > 1) return TRANSPARENT;
  const r = Math.hypot(x, y);
  if (r <= 18) {
    if (r > 16.8) return DISC_EDGE;
    if (r < 2.6) return BLADE;
    const theta = Math.atan2(y, x);
    for (let k = 0; k < 3; k++) {
      let a = theta - (2 * Math.PI * k) / 3 - 0.085 * r;
      a = ((a % (2 * Math.PI)) + 3 * Math.PI) % (2 * Math.PI) - Math.PI;
      const width = 0.55 - 0.018 * r;
      if (r > 3 && r < 15.8 && a > 0 && a < width) return BLADE;
    }
    return DISC;
  }
  if (hex > 0.9) return BADGE_EDGE;
  return y > 0 && hex > 0.78 ? BADGE_SHADE : BADGE;
}

const header = Buffer.alloc(6 + 16 + 40);
const pixels = Buffer.alloc(SIZE * SIZE * 4);
const maskRow = Math.ceil(SIZE / 32) * 4;
const mask = Buffer.alloc(maskRow * SIZE);

for (let py = 0; py < SIZE; py++) {
  for (let px = 0; px < SIZE; px++) {
    const [r, g, b, a] = cell(Math.floor(px / SCALE), Math.floor(py / SCALE));
    const row = SIZE - 1 - py; // bitmaps are stored bottom-up
    const o = (row * SIZE + px) * 4;
    pixels[o] = b;
    pixels[o + 1] = g;
    pixels[o + 2] = r;
    pixels[o + 3] = a;
    if (a === 0) mask[row * maskRow + (px >> 3)] |= 0x80 >> (px & 7);
  }
}

const imageBytes = 40 + pixels.length + mask.length;
header.writeUInt16LE(0, 0); // reserved
header.writeUInt16LE(1, 2); // icon
header.writeUInt16LE(1, 4); // one image
header.writeUInt8(SIZE, 6);
header.writeUInt8(SIZE, 7);
header.writeUInt8(0, 8); // no palette
header.writeUInt8(0, 9);
header.writeUInt16LE(1, 10); // planes
header.writeUInt16LE(32, 12); // bits per pixel
header.writeUInt32LE(imageBytes, 14);
header.writeUInt32LE(22, 18); // offset of the image
header.writeUInt32LE(40, 22); // BITMAPINFOHEADER
header.writeInt32LE(SIZE, 26);
header.writeInt32LE(SIZE * 2, 30); // colour and mask
header.writeUInt16LE(1, 34);
header.writeUInt16LE(32, 36);
header.writeUInt32LE(0, 38); // uncompressed
header.writeUInt32LE(pixels.length + mask.length, 42);

const out = fileURLToPath(new URL("../public/favicon.ico", import.meta.url));
writeFileSync(out, Buffer.concat([header, pixels, mask]));
console.log(`wrote ${out}`);
