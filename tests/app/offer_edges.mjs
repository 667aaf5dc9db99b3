// Reads the window's pictures of the import offer that offer_edges.js has taken, with what it
// reported of them:
//
//   node offer_edges.mjs REPORT.json PICTURE-PREFIX
//
// (the picture of each state is PICTURE-PREFIX-<state>.png). Prints one line per check, each
// ending in ": ok" when it holds:
// - at each edge of the texts' view, scrolled to their start ("rest"), halfway ("halfway") and to
//   their end ("end"): no line is cut through its letters there at full contrast. A line counts
//   as cut at an edge when the edge passes through its box and hides some of its letters: rows of
//   its box that the edge hides carry ink in a picture of another state, where the line is whole.
//   What shows of a cut line must then fade out toward the edge: nowhere at full contrast (below
//   3/4 of the contrast the line shows whole), and below 4.5:1, the least that text needs to be
//   read, in the half of it next to the edge;
// - with the keyboard's focus on the texts, their ring stands out (3:1) on all four sides.
import { readFileSync } from 'node:fs';
import { contrast, decodePng, ringCounts } from '../../ui/e2e/pixels.mjs';

const FACE = [255, 255, 255];
// Pixels that differ this little from the face are no ink: the smoothing of the page's edges.
const INK = 1.2;
// Text is legible from this contrast on; the half of a cut line next to the edge stays below it.
const LEGIBLE = 4.5;
// What shows of a cut line stays below this share of the contrast it shows whole.
const FADED = 0.75;

const [reportFile, prefix] = process.argv.slice(2);
const report = JSON.parse(readFileSync(reportFile, 'utf8'));
const pictures = new Map();
const picture = (state) => {
  if (!pictures.has(state)) pictures.set(state, decodePng(readFileSync(`${prefix}-${state}.png`)));
  return pictures.get(state);
};

// The strongest ink of pixel row `y` across the view.
function inkOnRow(image, view, y) {
  let most = 1;
  for (let x = Math.ceil(view.left) + 2; x < Math.floor(view.right) - 2; x++) {
    most = Math.max(most, contrast(image.at(x, y), FACE));
  }
  return most;
}

// How many pixel rows a line's box spans, and whether pixel row `y` lies inside the view (its
// middle does).
const rowsOf = (line) => Math.ceil(line.bottom) - Math.floor(line.top);
const inside = (view, y) => y + 0.5 > view.top && y + 0.5 < view.bottom;

const SCROLLED = ['rest', 'halfway', 'end'];
const wholeIn = (view, line) => line.top >= view.top - 0.5 && line.bottom <= view.bottom + 0.5;

function checkEdge(stateName, edge) {
  const state = report.states[stateName];
  const at = state.view[edge];
  const index = state.lines.findIndex((line) => line.top < at - 0.5 && line.bottom > at + 0.5);
  const label = `${stateName} ${edge}`;
  if (index < 0) return `${label}: ok`;
  const line = state.lines[index];
  // A state in which the same line shows whole, to see its letters in.
  const other = SCROLLED.find((name) => name !== stateName && wholeIn(report.states[name].view, report.states[name].lines[index]));
  const shown = picture(stateName);
  const [from, rows] = [Math.floor(line.top), rowsOf(line)];
  const whole = other === undefined ? null : report.states[other];
  const wholeRow = (d) => inkOnRow(picture(other), whole.view, Math.floor(whole.lines[index].top) + d);
  // The ink of the rows of the line that show, from its top, and of those the edge hides.
  const showing = [];
  const hiddenInk = [];
  let wholeInk = 1;
  for (let d = 0; d < rows; d++) {
    if (whole !== null) wholeInk = Math.max(wholeInk, wholeRow(d));
    if (inside(state.view, from + d)) showing.push(inkOnRow(shown, state.view, from + d));
    // Where the line shows whole in no other picture, what the edge hides is taken to hold letters.
    else hiddenInk.push(whole === null ? Infinity : wholeRow(d));
  }
  if (!hiddenInk.some((ink) => ink >= INK)) return `${label}: ok`;
  if (edge === 'top') showing.reverse();
  const most = Math.max(1, ...showing);
  const nearEdge = Math.max(1, ...showing.slice(-Math.ceil(showing.length / 2)));
  const limit = whole === null ? LEGIBLE : FADED * wholeInk;
  if (most < limit && nearEdge < LEGIBLE) return `${label}: ok`;
  return `${label}: the line at ${line.top.toFixed(1)}..${line.bottom.toFixed(1)} is cut through its letters, shown at ${most.toFixed(1)}:1, next to the edge at ${nearEdge.toFixed(1)}:1`;
}

const lines = SCROLLED.flatMap((state) => [checkEdge(state, 'top'), checkEdge(state, 'bottom')]);

const { box, focusVisible } = report.states.focused;
const edges = {
  left: Math.floor(box.left),
  top: Math.floor(box.top),
  right: Math.ceil(box.right) - 1,
  bottom: Math.ceil(box.bottom) - 1,
};
const counts = ringCounts(picture('focused'), picture('rest'), edges);
const gaps = Object.entries(counts)
  .filter(([, count]) => count < 2)
  .map(([side]) => side);
if (!focusVisible) lines.push('focused ring: the texts do not show the ring');
else if (gaps.length > 0) lines.push(`focused ring: none on the ${gaps.join(', ')} (${JSON.stringify(counts)})`);
else lines.push('focused ring: ok');
console.log(lines.join('\n'));
