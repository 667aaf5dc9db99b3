// Draws the page's own artwork: the brand image (640 x 640 JPEG) and the two application icons of
// the picker (128 x 128 PNG). Run once with `node scripts/draw-artwork.mjs`; the images are committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import jpeg from 'jpeg-js';

const OUT = new URL('../src/assets/', import.meta.url);

function hex(color) {
  const n = parseInt(color.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t);
}

// Coverage of a signed distance (negative inside) for one sample, with a one-pixel soft edge.
function cover(distance, pixel) {
  return Math.min(1, Math.max(0, 0.5 - distance / pixel));
}

function roundedBox(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

function circle(x, y, cx, cy, r) {
  return Math.hypot(x - cx, y - cy) - r;
}

function ring(x, y, cx, cy, r, width) {
  return Math.abs(Math.hypot(x - cx, y - cy) - r) - width / 2;
}

function segment(x, y, ax, ay, bx, by, width) {
  const px = x - ax;
  const py = y - ay;
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - dx * t, py - dy * t) - width / 2;
}

// Renders `shade(x, y) -> [r, g, b, a]` in unit coordinates (0..1) with 4 x 4 supersampling.
function render(size, shade) {
  const data = Buffer.alloc(size * size * 4);
  const n = 4;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      const sum = [0, 0, 0, 0];
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const [r, g, b, a] = shade((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, 1 / size);
          sum[0] += r * a;
          sum[1] += g * a;
          sum[2] += b * a;
          sum[3] += a;
        }
      }
      const i = (py * size + px) * 4;
      const alpha = sum[3] / (n * n);
      for (let c = 0; c < 3; c++) data[i + c] = Math.round(sum[3] > 0 ? sum[c] / sum[3] : 0);
      data[i + 3] = Math.round(alpha * 255);
    }
  }
  return data;
}

// Lays `top` (colour, coverage) over `base`.
function over(base, color, coverage) {
  return mix(base, color, coverage);
}

function brand(x, y, pixel) {
  const t = (x + y) / 2;
  let c = t < 0.66 ? mix(hex('#0759cc'), hex('#078ee7'), t / 0.66) : mix(hex('#078ee7'), hex('#15b8ee'), (t - 0.66) / 0.34);
  // A soft light in the upper left.
  c = over(c, [255, 255, 255], 0.18 * Math.max(0, 1 - Math.hypot(x - 0.22, y - 0.18) / 0.55));
  const white = [255, 255, 255];
  // An open ring: the route around the world, broken at the upper right where the arrow leaves.
  const angle = Math.atan2(y - 0.52, x - 0.48);
  const gap = angle > -1.35 && angle < -0.15;
  if (!gap) c = over(c, white, cover(ring(x, y, 0.48, 0.52, 0.3, 0.075), pixel));
  // The arrow leaving the ring.
  c = over(c, white, cover(segment(x, y, 0.5, 0.5, 0.76, 0.24, 0.075), pixel));
  c = over(c, white, cover(segment(x, y, 0.58, 0.22, 0.78, 0.22, 0.075), pixel));
  c = over(c, white, cover(segment(x, y, 0.78, 0.22, 0.78, 0.42, 0.075), pixel));
  // The centre point.
  c = over(c, hex('#e0f1ff'), cover(circle(x, y, 0.48, 0.52, 0.07), pixel));
  return [...c, 1];
}

function chatIcon(background, accent, dots) {
  return (x, y, pixel) => {
    const tile = cover(roundedBox(x, y, 0.5, 0.5, 0.46, 0.46, 0.2), pixel);
    if (tile === 0) return [0, 0, 0, 0];
    const t = y;
    let c = mix(hex(background[0]), hex(background[1]), t);
    const white = [255, 255, 255];
    // Two overlapping speech bubbles.
    const back = Math.min(
      roundedBox(x, y, 0.6, 0.4, 0.22, 0.15, 0.12),
      segment(x, y, 0.72, 0.5, 0.8, 0.62, 0.07),
    );
    c = over(c, hex(accent), cover(back, pixel));
    const front = Math.min(
      roundedBox(x, y, 0.42, 0.58, 0.24, 0.16, 0.13),
      segment(x, y, 0.3, 0.7, 0.22, 0.82, 0.08),
    );
    c = over(c, white, cover(front, pixel));
    for (const dx of dots) c = over(c, hex(background[0]), cover(circle(x, y, 0.42 + dx, 0.58, 0.035), pixel));
    return [...c, tile];
  };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, tail]);
}

function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const brandSize = 640;
const brandImage = jpeg.encode({ data: render(brandSize, brand), width: brandSize, height: brandSize }, 92);
writeFileSync(new URL('tovrin-brand.jpg', OUT), brandImage.data);

writeFileSync(
  new URL('telegram.png', OUT),
  png(128, render(128, chatIcon(['#2d9fd8', '#1c7fc0'], '#bfe6fa', [-0.1, 0, 0.1]))),
);
writeFileSync(
  new URL('discord.png', OUT),
  png(128, render(128, chatIcon(['#6a6fe8', '#4f52c4'], '#d3d5fb', [-0.06, 0.06]))),
);
