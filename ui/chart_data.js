// The chart's data, apart from its drawing: the columns the back end sent (its history, then one
// "chart-column" event per 100 ms tick), decoded into absolute ticks and kept up to the back
// end's own 30 minutes; the colour scale (a lookup table with gamma and contrast, and an upper
// cutoff at a high percentile of the visible cells that moves only past a margin); the trades'
// circle radii.
//
// A column: { t (Unix ms), flags, bb, ba (ticks or null), bids, asks ([tick, size, ...] best
// first: array-likes, views of one Float64Array per payload), prints ([tick, size, side, ...],
// side 0 sell, 1 buy, 2 mid) }.

export const CAPACITY = 18000;
export const FLAG_BREAK = 1;
export const FLAG_NO_DATA = 2;

function isInt(v) {
  return Number.isSafeInteger(v);
}

function unzigzag(u) {
  return u % 2 === 1 ? -(u + 1) / 2 : u / 2;
}

const B64 = new Int8Array(128).fill(-1);
for (let i = 0; i < 64; i++) B64['ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'.charCodeAt(i)] = i;

// The bytes of a base64 text (standard alphabet, padded), or null when it is not one. By hand:
// atob's string and a second pass over it cost twice as much on a full history.
export function fromBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  let n = text.length;
  let pad = 0;
  if (n > 0 && text.charCodeAt(n - 1) === 61) pad++;
  if (n > 1 && text.charCodeAt(n - 2) === 61) pad++;
  const out = new Uint8Array((n / 4) * 3 - pad);
  let o = 0;
  let bad = 0;
  const whole = pad > 0 ? n - 4 : n;
  for (let i = 0; i < whole; i += 4) {
    const a = B64[text.charCodeAt(i) & 127] | (text.charCodeAt(i) & ~127);
    const b = B64[text.charCodeAt(i + 1) & 127] | (text.charCodeAt(i + 1) & ~127);
    const c = B64[text.charCodeAt(i + 2) & 127] | (text.charCodeAt(i + 2) & ~127);
    const d = B64[text.charCodeAt(i + 3) & 127] | (text.charCodeAt(i + 3) & ~127);
    bad |= a | b | c | d;
    const w = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = w >> 16;
    out[o++] = (w >> 8) & 255;
    out[o++] = w & 255;
  }
  if (pad > 0) {
    const a = B64[text.charCodeAt(n - 4) & 127] | (text.charCodeAt(n - 4) & ~127);
    const b = B64[text.charCodeAt(n - 3) & 127] | (text.charCodeAt(n - 3) & ~127);
    const c = pad === 1 ? B64[text.charCodeAt(n - 2) & 127] | (text.charCodeAt(n - 2) & ~127) : 0;
    bad |= a | b | c;
    const w = (a << 18) | (b << 12) | (c << 6);
    out[o++] = w >> 16;
    if (pad === 1) out[o++] = (w >> 8) & 255;
  }
  // A character outside the alphabet is -1 (or has bits above 127): negative or past 63.
  return bad < 0 || bad > 63 ? null : out;
}

// Exactly `count` LEB128 varints from a base64 text (zigzagged when `signed`) into `out` at
// `start`, `start + stride`, ...; false when the text holds fewer, more, or a value past 2^53.
function unpackInto(text, count, signed, out, start, stride) {
  const bytes = fromBase64(text);
  // Every value takes a byte at least: a count past the bytes is wrong before any is read.
  if (bytes === null || !isInt(count) || count < 0 || count > bytes.length) return false;
  let at = 0;
  for (let i = 0, o = start; i < count; i++, o += stride) {
    let b = at < bytes.length ? bytes[at] : 128;
    if (b < 128) {
      at++;
      out[o] = signed ? unzigzag(b) : b;
      continue;
    }
    let v = 0;
    let mul = 1;
    do {
      if (at >= bytes.length || mul > 2 ** 49) return false;
      b = bytes[at++];
      v += (b & 127) * mul;
      mul *= 128;
    } while (b & 128);
    if (!isInt(v)) return false;
    out[o] = signed ? unzigzag(v) : v;
  }
  return at === bytes.length;
}

// The same as a Float64Array of `count`, or null.
export function unpack(text, count, signed) {
  if (!isInt(count) || count < 0 || typeof text !== 'string' || count > text.length) return null;
  const out = new Float64Array(count);
  return unpackInto(text, count, signed, out, 0, 1) ? out : null;
}

// The columns of a history or of one "chart-column" payload, oldest first, or null when the
// payload is not of that shape (the back end's chart_json: lists of varints in base64). Every
// list must hold exactly its count, and the columns' counts must add up to the cells.
export function decodeChart(p) {
  if (p === null || typeof p !== 'object') return null;
  const { base, t0, columns: n, cell_count: m } = p;
  if (![base, t0, n, m].every(isInt) || n < 0 || m < 0) return null;
  const time = unpack(p.time, n, true);
  const flags = unpack(p.flags, n, false);
  const bb = unpack(p.best_bid, n, false);
  const ba = unpack(p.best_ask, n, false);
  const counts = unpack(p.counts, 5 * n, false);
  if (time === null || flags === null || bb === null || ba === null || counts === null) return null;
  let total = 0;
  for (let i = 0; i < counts.length; i++) total += counts[i];
  if (total !== m || typeof p.ticks !== 'string' || m > p.ticks.length) return null;
  // The cells as [tick, size, ...] in one array; a column's bids and asks are views of it.
  const cells = new Float64Array(2 * m);
  if (!unpackInto(p.ticks, m, true, cells, 0, 2) || !unpackInto(p.sizes, m, false, cells, 1, 2)) return null;
  let tick = base;
  for (let i = 0; i < 2 * m; i += 2) {
    tick += cells[i];
    cells[i] = tick;
  }
  const out = new Array(n);
  let t = t0;
  let at = 0;
  let bid = base;
  let ask = base;
  for (let i = 0; i < n; i++) {
    t += time[i];
    if (bb[i] !== 0) bid += unzigzag(bb[i] - 1);
    if (ba[i] !== 0) ask += unzigzag(ba[i] - 1);
    const nb = counts[5 * i];
    const na = counts[5 * i + 1];
    const bids = cells.subarray(2 * at, 2 * (at + nb));
    at += nb;
    const asks = cells.subarray(2 * at, 2 * (at + na));
    at += na;
    const prints = [];
    for (let side = 0; side < 3; side++) {
      for (let j = counts[5 * i + 2 + side]; j > 0; j--, at++) prints.push(cells[2 * at], cells[2 * at + 1], side);
    }
    out[i] = { t: t, flags: flags[i] & 255, bb: bb[i] !== 0 ? bid : null, ba: ba[i] !== 0 ? ask : null, bids: bids, asks: asks, prints: prints };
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
