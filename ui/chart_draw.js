// The chart's drawing: the heatmap of resting size by price over time, the best bid and ask as
// step lines, the trades as circles, on the canvas `chart-canvas` from the columns of the store
// (chart_data.js); the price axis, the time axis and the alert lines; the view (zoom, pan, live
// edge, price centre) and the operations the input module changes it with. Drawing is
// incremental: each new column shifts the image left by one strip and paints the new strip only;
// a full redraw happens on zoom, pan, resize, re-centring or a change of the colour scale,
// coalesced into one per 60 ms.
//
// Each strip is painted whole (background, cells, lines, breaks, circles) in column order, in a
// full redraw as in an incremental one, so that both give the same image. The canvas reaches
// MARGIN pixels under the price axis, beyond the newest strip: the newest circles are drawn
// whole there instead of cut at the canvas's edge, and what spills into the margin only ever
// moves into a strip that is painted afresh.

import { $, setText, sizeChildren } from './dom.js';
import { display } from './display.js';
import * as data from './chart_data.js';
import { formatClock, placeTimeLabels } from './chart_time.js';

const canvas = $('chart-canvas');
const axis = $('chart-axis');
// Drawn on the CPU: a strip a tick is little work, and the image is the same whichever way it
// was drawn (a GPU rasteriser may round blended circles differently from one pass to the next).
const ctx = canvas.getContext('2d', { willReadFrequently: true });

const BG = [16, 18, 24];
const BID = [38, 200, 140];
const ASK = [235, 80, 80];
const PERCENTILE = 0.97;
const CUTOFF_MARGIN = 0.3;
const GAMMA = 0.6;
const REDRAW_DELAY_MS = 60;
// A trade circle's largest radius: small enough that the prints of a busy market leave the
// heatmap visible. MARGIN must exceed it.
const MAX_RADIUS = 6;
export const MARGIN = 12;
const ZOOMS = [8, 4, 2, 1]; // columns per strip, zoomed out ...
const WIDTHS = [1, 2, 3, 4, 6, 8]; // ... then strip widths in pixels, zoomed in

export const store = data.createStore();

// The view: one owner, changed only here (the input module changes it through the functions
// below).
const view = {
  shown: false,
  zoom: 5, // index into ZOOMS then WIDTHS: 5 = 2 px per column
  rowH: 4, // pixels per tick
  live: true,
  end: 0, // index (store.first based) of the newest column drawn at the right edge
  centre: null, // tick at the canvas's vertical middle
  cutoff: 0,
  lut: data.buildLut(GAMMA, 1),
  lastStripGroup: null,
  pendingFull: null,
  width: 0, // of the heatmap, without the margin
  height: 0,
};

function columnsPerStrip() {
  return view.zoom < ZOOMS.length ? ZOOMS[view.zoom] : 1;
}

function stripWidth() {
  return view.zoom < ZOOMS.length ? 1 : WIDTHS[view.zoom - ZOOMS.length];
}

function rgb(c, k) {
  return 'rgb(' + Math.round(BG[0] + (c[0] - BG[0]) * k) + ',' + Math.round(BG[1] + (c[1] - BG[1]) * k) + ',' + Math.round(BG[2] + (c[2] - BG[2]) * k) + ')';
}

let bidColours = [];
let askColours = [];
function buildColours() {
  bidColours = [];
  askColours = [];
  for (let i = 0; i < 256; i++) {
    bidColours.push(rgb(BID, view.lut[i]));
    askColours.push(rgb(ASK, view.lut[i]));
  }
}
buildColours();

// ---- Geometry

function yOf(tick) {
  return Math.round(view.height / 2 - (tick - view.centre) * view.rowH - view.rowH / 2);
}

function tickAtY(y) {
  return Math.round(view.centre - (y - view.height / 2) / view.rowH);
}

// The strips on screen: the newest at the right edge.
function stripCount() {
  return Math.ceil(view.width / stripWidth());
}

// The columns of strip group `g` (columnsPerStrip() columns each, by index).
function groupColumns(g) {
  const k = columnsPerStrip();
  const out = [];
  for (let i = g * k; i < (g + 1) * k; i++) {
    const c = store.columns[i - store.first];
    if (c !== undefined) out.push(c);
  }
  return out;
}

function newestIndex() {
  return store.first + store.columns.length - 1;
}

// ---- Painting

// A strip's cells, aggregated by maximum over its columns.
function stripCells(cols, side) {
  if (cols.length === 1) return cols[0][side];
  const m = new Map();
  for (const c of cols) {
    const a = c[side];
    for (let i = 0; i < a.length; i += 2) m.set(a[i], Math.max(m.get(a[i]) || 0, a[i + 1]));
  }
  const out = [];
  for (const [t, s] of m) out.push(t, s);
  return out;
}

function paintStrip(ctx, g, x) {
  const w = stripWidth();
  const cols = groupColumns(g);
  ctx.fillStyle = rgb(BG, 0);
  ctx.fillRect(x, 0, w, view.height);
  if (cols.length === 0) return;
  const h = Math.max(1, view.rowH);
  const noData = cols.every((c) => c.flags & data.FLAG_NO_DATA);
  if (noData) {
    ctx.fillStyle = 'rgb(40,40,46)';
    // The hatching follows the strip, not the canvas, so a shifted strip looks as repainted.
    for (let y = (((g % 6) + 6) % 6) - 6; y < view.height; y += 6) ctx.fillRect(x, y, w, 1);
    return;
  }
  for (const [side, colours] of [['bids', bidColours], ['asks', askColours]]) {
    const cells = stripCells(cols, side);
    for (let i = 0; i < cells.length; i += 2) {
      const y = yOf(cells[i]);
      if (y + h < 0 || y > view.height) continue;
      ctx.fillStyle = colours[data.lutIndex(cells[i + 1], view.cutoff)];
      ctx.fillRect(x, y, w, h);
    }
  }
  // Best bid and ask: the strip's last value, stepping from the previous strip's.
  const last = cols[cols.length - 1];
  const prevCols = groupColumns(g - 1);
  const prev = prevCols[prevCols.length - 1];
  for (const [key, colour] of [['bb', 'rgb(120,255,200)'], ['ba', 'rgb(255,150,150)']]) {
    const v = last[key];
    if (v === null) continue;
    const y = yOf(v) + Math.floor(h / 2);
    ctx.fillStyle = colour;
    ctx.fillRect(x, y, w, 1);
    if (prev !== undefined && prev[key] !== null && prev[key] !== v) {
      const y0 = yOf(prev[key]) + Math.floor(h / 2);
      ctx.fillRect(x, Math.min(y, y0), 1, Math.abs(y - y0) + 1);
    }
  }
  if (cols.some((c) => c.flags & data.FLAG_BREAK)) {
    ctx.fillStyle = 'rgba(255,255,255,0.7)';
    ctx.fillRect(x, 0, 1, view.height);
  }
  paintPrints(ctx, cols, x + w / 2);
}

function paintPrints(ctx, cols, cx) {
  const large = display.large_print;
  const full = large > 0 ? large : 10000;
  for (const c of cols) {
    const p = c.prints;
    for (let i = 0; i < p.length; i += 3) {
      const r = data.printRadius(p[i + 1], display.tape_min, full, 1, MAX_RADIUS);
      if (r === 0) continue;
      const cy = yOf(p[i]) + view.rowH / 2;
      ctx.beginPath();
      ctx.arc(cx, cy, r, 0, 2 * Math.PI);
      ctx.fillStyle = p[i + 2] === 1 ? 'rgba(90,200,255,0.7)' : p[i + 2] === 0 ? 'rgba(255,170,60,0.7)' : 'rgba(200,200,200,0.7)';
      ctx.fill();
      if (large > 0 && p[i + 1] >= large) {
        ctx.lineWidth = 1.5;
        ctx.strokeStyle = 'rgb(255,255,255)';
        ctx.stroke();
      }
    }
  }
}

// The strip group drawn at the right edge.
function endGroup() {
  return Math.floor(view.end / columnsPerStrip());
}

function drawFull() {
  view.pendingFull = null;
  if (!view.shown || view.width === 0) return;
  const w = stripWidth();
  const n = stripCount();
  const gEnd = endGroup();
  // Circles reach into neighbouring strips: start a few strips before the left edge.
  const margin = Math.ceil(MAX_RADIUS / w) + 1;
  measureCutoff();
  for (let s = n + margin - 1; s >= 0; s--) paintStrip(ctx, gEnd - s, view.width - (s + 1) * w);
  view.lastStripGroup = gEnd;
  drawAxis();
}

// Schedules a full redraw; many requests within the delay make one.
export function requestFull() {
  if (view.pendingFull !== null) return;
  view.pendingFull = setTimeout(drawFull, REDRAW_DELAY_MS);
}

// The visible cells' sizes at the percentile; a change past the margin rebuilds the image.
function measureCutoff() {
  const sizes = [];
  const k = columnsPerStrip();
  const from = Math.max(store.first, (endGroup() - stripCount() + 1) * k);
  const top = tickAtY(0);
  const bottom = tickAtY(view.height);
  for (let i = from; i <= view.end; i++) {
    const c = store.columns[i - store.first];
    if (c === undefined) continue;
    for (const a of [c.bids, c.asks]) {
      for (let j = 0; j < a.length; j += 2) if (a[j] <= top && a[j] >= bottom) sizes.push(a[j + 1]);
    }
  }
  const next = data.nextCutoff(view.cutoff, data.percentile(sizes, PERCENTILE), CUTOFF_MARGIN);
  const changed = next !== view.cutoff;
  view.cutoff = next;
  return changed;
}

function drawIncremental() {
  const w = stripWidth();
  const g = endGroup();
  if (view.lastStripGroup === null || (g !== view.lastStripGroup && g !== view.lastStripGroup + 1)) {
    requestFull();
    return;
  }
  if (g === view.lastStripGroup + 1) {
    // In backing-store pixels: the canvas is copied onto itself one strip to the left.
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.drawImage(canvas, -w * devicePixelRatio, 0);
    ctx.restore();
  }
  const moved = g !== view.lastStripGroup;
  view.lastStripGroup = g;
  paintStrip(ctx, g, view.width - w);
  if (moved) drawTimes();
}

// Follows the newest column: re-centres when the mid leaves the middle 60 %.
function needsRecentre(c) {
  if (c.bb === null && c.ba === null) return false;
  const mid = c.bb !== null && c.ba !== null ? (c.bb + c.ba) / 2 : c.bb !== null ? c.bb : c.ba;
  if (view.centre === null) {
    view.centre = Math.round(mid);
    return true;
  }
  const rows = view.height / view.rowH;
  if (Math.abs(mid - view.centre) > 0.3 * rows) {
    view.centre = Math.round(mid);
    return true;
  }
  return false;
}

let sinceCutoff = 0;
// Draws what `added` new columns of the store (data.addColumn's count, -1 for a fresh store)
// change: the new strip while following the live edge, else nothing or a full redraw.
export function columnsAdded(added) {
  if (!view.shown || added === 0) return;
  if (!view.live) return;
  view.end = newestIndex();
  const c = store.columns[store.columns.length - 1];
  if (added < 0 || needsRecentre(c) || view.pendingFull !== null) {
    requestFull();
    return;
  }
  if (++sinceCutoff >= 10) {
    sinceCutoff = 0;
    if (measureCutoff()) {
      requestFull();
      return;
    }
  }
  drawIncremental();
}

// The alert levels, as horizontal lines over the heatmap: elements of their own, so that the
// canvas's shift and strip painting never touch them. Placed again whenever the price scale moves
// (every full redraw) and when the levels change.
const levelsBox = document.getElementById('chart-levels');
let levelPrices = [];

export function setLevels(prices) {
  const next = prices.slice().sort((a, b) => a - b);
  if (next.length === levelPrices.length && next.every((p, i) => p === levelPrices[i])) return;
  levelPrices = next;
  placeLevels();
}

function placeLevels() {
  const lines = sizeChildren(levelsBox, levelPrices.length, 'div', 'chart-level');
  levelPrices.forEach(function (price, i) {
    const line = lines[i];
    const y = store.tick === null || view.centre === null ? -1 : yOf(Math.round(price / store.tick)) + view.rowH / 2;
    line.hidden = !(y >= 0 && y <= view.height);
    line.style.top = Math.round(y) + 'px';
    line.style.width = view.width + 'px';
    line.title = 'Alert at ' + price;
  });
}

// The clock labels under the heatmap, for the strips on screen: one element each, kept and
// moved rather than made afresh at every tick.
const timesBox = $('chart-times');
const LABEL_WIDTH = 50; // as .chart-time in chart.css
const LABEL_GAP = 14;

function drawTimes() {
  const w = stripWidth();
  const k = columnsPerStrip();
  const gEnd = endGroup();
  const strips = [];
  for (let s = stripCount() - 1; s >= 0; s--) {
    const c = store.columns[(gEnd - s) * k - store.first];
    if (c !== undefined) strips.push({ x: view.width - (s + 1) * w, t: c.t });
  }
  const labels = placeTimeLabels(strips, view.width, LABEL_WIDTH, LABEL_GAP);
  const spans = sizeChildren(timesBox, labels.length, 'span', 'chart-time');
  labels.forEach(function (l, i) {
    const span = spans[i];
    setText(span, formatClock(l.t));
    span.style.left = l.x - LABEL_WIDTH / 2 + 'px';
  });
}

function drawAxis() {
  placeLevels();
  drawTimes();
  const ctx = axis.getContext('2d');
  const h = view.height;
  ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
  ctx.fillStyle = 'rgb(16,18,24)';
  ctx.fillRect(0, 0, axis.clientWidth, h);
  if (store.tick === null || view.centre === null) return;
  ctx.fillStyle = 'rgb(170,170,180)';
  ctx.font = '10px monospace';
  const decimals = store.tick < 0.01 ? 4 : 2;
  const every = Math.max(1, Math.ceil(16 / view.rowH));
  for (let t = tickAtY(h) - (tickAtY(h) % every); t <= tickAtY(0); t += every) {
    const y = yOf(t) + view.rowH / 2;
    if (y < 6 || y > h - 4) continue;
    ctx.fillText((t * store.tick).toFixed(decimals), 3, y + 3);
  }
}

// ---- Size, visibility, input

function fitCanvas() {
  const r = canvas.getBoundingClientRect();
  const w = Math.max(1, Math.floor(r.width) - MARGIN);
  const h = Math.max(1, Math.floor(r.height));
  if (w === view.width && h === view.height) return false;
  view.width = w;
  view.height = h;
  for (const [c, cw] of [[canvas, w + MARGIN], [axis, Math.floor(axis.getBoundingClientRect().width) || 1]]) {
    c.width = Math.round(cw * devicePixelRatio);
    c.height = Math.round(h * devicePixelRatio);
  }
  ctx.setTransform(devicePixelRatio, 0, 0, devicePixelRatio, 0, 0);
  return true;
}

// ---- The view's operations

// Shows or hides the drawing; shown, it follows the live edge.
export function show(on) {
  view.shown = on;
  if (!on) return;
  fitCanvas();
  view.live = true;
}

export function isLive() {
  return view.live;
}

// After the store was replaced by a history: the live edge, centred on its newest mid, drawn at
// once (the pane is opening, and nothing is on it yet).
export function historyLoaded() {
  view.end = newestIndex();
  const newest = store.columns[store.columns.length - 1];
  view.centre = null;
  if (newest !== undefined) needsRecentre(newest);
  redrawNow();
}

// Follows the newest column again, centred on its mid.
export function goLive() {
  view.live = true;
  view.end = newestIndex();
  const newest = store.columns[store.columns.length - 1];
  if (newest !== undefined) {
    view.centre = null;
    needsRecentre(newest);
  }
  requestFull();
}

// The colour scale's contrast (1 neutral).
export function setContrast(k) {
  view.lut = data.buildLut(GAMMA, k);
  buildColours();
  requestFull();
}

// Time zoom by `step` levels (more is closer), price zoom by `step` pixels a tick.
export function zoomTime(step) {
  view.zoom = Math.min(ZOOMS.length + WIDTHS.length - 1, Math.max(0, view.zoom + step));
  requestFull();
}

export function zoomPrice(step) {
  view.rowH = Math.min(16, Math.max(1, view.rowH + step));
  requestFull();
}

// Where a pan starts from: the newest column drawn and the price centre (null: nothing to pan).
export function panOrigin() {
  return view.centre === null ? null : { end: view.end, centre: view.centre };
}

// Pans to `origin` moved by (dx, dy) pixels, leaving the live edge.
export function panBy(origin, dx, dy) {
  view.live = false;
  const perPx = columnsPerStrip() / stripWidth();
  view.end = Math.min(newestIndex(), Math.max(store.first, Math.round(origin.end - dx * perPx)));
  view.centre = Math.round(origin.centre + dy / view.rowH);
  requestFull();
}

new ResizeObserver(function () {
  if (view.shown && fitCanvas()) requestFull();
}).observe(canvas);

// For tests: a full redraw now, without the delay.
export function redrawNow() {
  if (view.pendingFull !== null) clearTimeout(view.pendingFull);
  drawFull();
}
