// The pixels of a screenshot, the contrast of two colours as the accessibility guidelines define
// it, and what the keyboard ring of a control changes in what is drawn around it.
import assert from 'node:assert/strict';
import { inflateSync } from 'node:zlib';

// Decodes an 8-bit RGB or RGBA PNG without interlacing, as the browser writes its screenshots.
export function decodePng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8);
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) {
        throw new Error(`unexpected PNG form: depth ${depth}, colour ${colour}, interlace ${interlace}`);
      }
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const corner = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - corner;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        value += a <= b && a <= c ? left : b <= c ? up : corner;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = y * stride + x * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

function luminance([r, g, b]) {
  const linear = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrast(a, b) {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// Lets the browser draw what the page has changed.
export const framed = () =>
  new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));

// How the keyboard ring of `control` (a locator or an element handle of the control that has the
// focus, with its ring drawn, or of the box around it that draws its ring) changes what is drawn
// across each of its sides: along a line through the middle of each side, from `inside` px within
// its edge to `outside` px beyond it, the pixels with the focus and without it, compared one by
// one. Gives for each side how many differ by 3:1 or more: so many pixels of ring stand out from
// whatever surface lies there, inside a box it scrolls in or not. With `restore`, the focus is
// back afterwards, without scrolling.
export async function ringAcrossSides(page, control, { inside = 8, outside = 12, restore = false } = {}) {
  const active = await page.evaluateHandle(() => document.activeElement);
  assert.equal(await control.evaluate((element) => element.contains(document.activeElement)), true, 'no focus');
  assert.equal(await active.evaluate((element) => element.matches(':focus-visible')), true, 'no ring');
  await page.evaluate(framed);
  const box = await control.boundingBox();
  const view = page.viewportSize();
  const reach = Math.max(inside, outside) + 2;
  const x = Math.max(0, Math.floor(box.x) - reach);
  const y = Math.max(0, Math.floor(box.y) - reach);
  const clip = {
    x,
    y,
    width: Math.min(view.width, Math.ceil(box.x + box.width) + reach) - x,
    height: Math.min(view.height, Math.ceil(box.y + box.height) + reach) - y,
  };
  const focused = decodePng(await page.screenshot({ clip }));
  await active.evaluate((element) => element.blur());
  await page.evaluate(framed);
  const plain = decodePng(await page.screenshot({ clip }));
  if (restore) {
    await active.evaluate((element) => element.focus({ preventScroll: true, focusVisible: true }));
    await page.evaluate(framed);
  }
  await active.dispose();
  const edges = {
    left: Math.floor(box.x) - clip.x,
    top: Math.floor(box.y) - clip.y,
    right: Math.ceil(box.x + box.width) - clip.x - 1,
    bottom: Math.ceil(box.y + box.height) - clip.y - 1,
  };
  return ringCounts(focused, plain, edges, { inside, outside });
}

// What a ring changes across each side of a control, from two pictures of the same place, with
// the focus (`focused`) and without it (`plain`): `edges` are the control's outermost pixels in
// them (its left and right columns, its top and bottom rows). Along a line through the middle of
// each side, from `inside` px within its edge to `outside` px beyond it, gives how many pixels
// differ by 3:1 or more.
export function ringCounts(focused, plain, { left, top, right, bottom }, { inside = 8, outside = 12 } = {}) {
  const middleX = Math.round((left + right) / 2);
  const middleY = Math.round((top + bottom) / 2);
  // d counts outward from the control's edge: 0 is its outermost pixel, negative values lie inside.
  const sides = {
    top: (d) => [middleX, top - d],
    bottom: (d) => [middleX, bottom + d],
    left: (d) => [left - d, middleY],
    right: (d) => [right + d, middleY],
  };
  const counts = {};
  for (const [side, point] of Object.entries(sides)) {
    counts[side] = 0;
    for (let d = -inside; d <= outside; d++) {
      const [px, py] = point(d);
      if (px < 0 || py < 0 || px >= focused.width || py >= focused.height) continue;
      if (contrast(focused.at(px, py), plain.at(px, py)) >= 3) counts[side] += 1;
    }
  }
  return counts;
}

// The sides of `counts` (from `ringAcrossSides`) where fewer than two pixels of ring stand out.
export const ringGaps = (counts) =>
  Object.entries(counts)
    .filter(([, count]) => count < 2)
    .map(([side]) => side);
