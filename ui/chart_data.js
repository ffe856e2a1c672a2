// The chart's data, apart from its drawing: the columns the back end sent (its history, then one
// "chart-column" event per 100 ms tick), decoded into absolute ticks and kept up to the back
// end's own 30 minutes; the colour scale (a lookup table with gamma and contrast, and an upper
// cutoff at a high percentile of the visible cells that moves only past a margin); the trades'
// circle radii.
//
// A column: { t (Unix ms), flags, bb, ba (ticks or null), bids, asks ([tick, size, ...] best
// first), prints ([tick, size, side, ...], side 0 sell, 1 buy, 2 mid) }.

export const CAPACITY = 18000;
export const FLAG_BREAK = 1;
export const FLAG_NO_DATA = 2;

function isInt(v) {
  return Number.isSafeInteger(v);
}

// The columns of a history or of one "chart-column" payload, oldest first, or null when the
// payload is not of that shape. A column whose counts run past the cells ends the decoding.
export function decodeChart(p) {
  if (p === null || typeof p !== 'object') return null;
  const { base, t0, time, flags, best_bid: bb, best_ask: ba, counts, cells } = p;
  if (!isInt(base) || !isInt(t0) || ![time, flags, bb, ba, counts, cells].every(Array.isArray)) return null;
  const n = time.length;
  if (flags.length !== n || bb.length !== n || ba.length !== n || counts.length !== 5 * n) return null;
  const out = [];
  let t = t0;
  let at = 0;
  for (let i = 0; i < n; i++) {
    t += time[i];
    const c = { t: t, flags: flags[i] | 0, bb: isInt(bb[i]) ? base + bb[i] : null, ba: isInt(ba[i]) ? base + ba[i] : null, bids: [], asks: [], prints: [] };
    const runs = [c.bids, c.asks, c.prints, c.prints, c.prints];
    for (let r = 0; r < 5; r++) {
      const k = counts[5 * i + r];
      if (!isInt(k) || k < 0 || at + 2 * k > cells.length) return out;
      for (let j = 0; j < k; j++, at += 2) {
        runs[r].push(base + cells[at], cells[at + 1]);
        if (r >= 2) runs[r].push(r - 2);
      }
    }
    out.push(c);
  }
  return out;
}

// The columns in order, at most CAPACITY; `first` counts the columns ever dropped from the
// front, so that a column's index (first + its place) stays the same while it is kept.
export function createStore() {
  return { symbol: null, tick: null, columns: [], first: 0 };
}

// Replaces everything with a history payload.
export function loadHistory(store, p) {
  const cols = decodeChart(p);
  store.columns = cols === null ? [] : cols.slice(-CAPACITY);
  store.first = 0;
  store.symbol = p && typeof p.symbol === 'string' ? p.symbol : null;
  store.tick = p && typeof p.tick === 'number' ? p.tick : null;
}

// Adds the columns of one event; a column of another symbol starts the store afresh, and a
// column no newer than the last kept (already in the history) is skipped. Returns the number of
// columns added, or -1 when the store was started afresh.
export function addColumn(store, p) {
  const cols = decodeChart(p);
  if (cols === null) return 0;
  let reset = false;
  const symbol = typeof p.symbol === 'string' ? p.symbol : null;
  if (symbol !== store.symbol) {
    store.columns = [];
    store.first = 0;
    store.symbol = symbol;
    reset = true;
  }
  if (typeof p.tick === 'number') store.tick = p.tick;
  let added = 0;
  for (const c of cols) {
    const last = store.columns[store.columns.length - 1];
    if (last !== undefined && c.t <= last.t) continue;
    store.columns.push(c);
    added++;
  }
  const over = store.columns.length - CAPACITY;
  if (over > 0) {
    store.columns.splice(0, over);
    store.first += over;
  }
  return reset ? -1 : added;
}

// ---- Colour scale

// 256 intensities from 0 to 1: the size's share of the cutoff raised to `gamma`, stretched by
// `contrast` (1 is neutral, more makes small sizes brighter).
export function buildLut(gamma, contrast) {
  const lut = new Float32Array(256);
  for (let i = 0; i < 256; i++) lut[i] = Math.min(1, Math.pow(i / 255, gamma) * contrast);
  return lut;
}

// The lookup index of `size` under `cutoff`: 0 for nothing, 255 at the cutoff and above.
export function lutIndex(size, cutoff) {
  if (!(size > 0) || !(cutoff > 0)) return 0;
  return Math.min(255, Math.max(1, Math.round((255 * size) / cutoff)));
}

// The `q` quantile (0..1) of the sizes in `sizes` (an array of numbers); 0 without any.
export function percentile(sizes, q) {
  if (sizes.length === 0) return 0;
  const sorted = Float64Array.from(sizes).sort();
  const k = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[k];
}

// The cutoff to use: the new percentile value when it is more than `margin` (a share) away from
// the one in use, else the one in use, so that the scale does not flicker.
export function nextCutoff(current, measured, margin) {
  if (!(measured > 0)) return current > 0 ? current : 1;
  if (!(current > 0)) return measured;
  const ratio = measured / current;
  return ratio > 1 + margin || ratio < 1 / (1 + margin) ? measured : current;
}

// A trade circle's radius in pixels, its area proportional to the size up to `fullSize`, from
// `rMin` to `rMax`; 0 below `minSize` (not drawn).
export function printRadius(size, minSize, fullSize, rMin, rMax) {
  if (!(size > 0) || size < minSize) return 0;
  const share = Math.min(1, size / Math.max(1, fullSize));
  return Math.max(rMin, rMax * Math.sqrt(share));
}
