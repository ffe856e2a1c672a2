// The tape's queue and its scheduling, apart from the rows: which trades wait to be written, their
// tick classes, when the tape takes a frame of its own, and what has been written, as data (the
// ring). No DOM: the clock, the timers and the frame request are handed in, so node tests drive
// them.
//
// Trades are queued as they arrive (their tick class fixed at once, so the order of arrival
// decides it) and written to the tape together with the ladder's next update, in the same script
// turn, so that both go into one frame: each write costs the engine a layout and a repaint of what
// is visible however few rows it changes, so in a moving market the page is rendered once per
// ladder update (at most ten a second) instead of once for the ladder and again for the tape.
// Without a ladder update the tape is written in the first frame at least TAPE_MAX_WAIT_MS after
// its previous write (at once after a quiet spell): half a ladder period longer than the period
// itself, so that a ladder update that comes a little late still takes the trades, instead of the
// tape taking a frame of its own. Only the newest `cap` (the tape's length, DEFAULT_TAS_ROWS
// unless the display options say otherwise) can ever be on the tape, so older queued ones are
// dropped before they are written. Nothing is scheduled while no trade is waiting.

import { isNum } from './format.js';

export const DEFAULT_TAS_ROWS = 200;
export const TAPE_MAX_WAIT_MS = 150;

const QUOTE_CLASSES = { up: 'tas-up', down: 'tas-down', flat: 'tas-flat' };

// A trade's tick class against the trade received before it (null for none).
export function tradeTick(previousPrice, price) {
  if (previousPrice === null || price === previousPrice) return 'tas-flat';
  return price > previousPrice ? 'tas-up' : 'tas-down';
}

// Queued items are trades { trade, tick, cls } or dividers { gap: text }.
export class TapeQueue {
  constructor(cap = DEFAULT_TAS_ROWS) {
    this.cap = cap;
    this.items = [];
    // Trades queued since the tape was last written, however many of them the queue still holds.
    this.newCount = 0;
    this.lastPrice = null;
  }

  // Every trade moves the previous price on, also one too small for the tape: the next shown
  // trade's tick compares with the trade received before it. With quote colours the back end
  // sends the trade's side of the quote and that decides the colour instead. The minimum and the
  // large-print size (`options.tape_min`, `options.large_print`, 0 for none) are applied as the
  // trade arrives. Returns whether the trade was queued.
  addTrade(t, options) {
    let tick = tradeTick(this.lastPrice, t.price);
    this.lastPrice = t.price;
    if (Object.prototype.hasOwnProperty.call(QUOTE_CLASSES, t.quote)) tick = QUOTE_CLASSES[t.quote];
    const size = isNum(t.size) ? t.size : 0;
    if (size < options.tape_min) return false;
    const large = options.large_print > 0 && size >= options.large_print;
    this.push({ trade: t, tick: tick, cls: large ? tick + ' tas-large' : tick });
    this.newCount++;
    return true;
  }

  // A divider between connections takes the same queue, so it lands between the trades before
  // and after it; it is not one of the new trades.
  addGap(text) {
    this.push({ gap: text });
  }

  push(item) {
    this.items.push(item);
    if (this.items.length > 2 * this.cap) this.items = this.items.slice(-this.cap);
  }

  get length() {
    return this.items.length;
  }

  // The items to write, oldest first, at most `cap` of them; the queue is empty afterwards.
  take() {
    const items = this.items.length > this.cap ? this.items.slice(-this.cap) : this.items;
    this.items = [];
    this.newCount = 0;
    return items;
  }

  clear() {
    this.items = [];
    this.newCount = 0;
  }

  // A new tape: the first trade after it has no previous price.
  restart() {
    this.clear();
    this.lastPrice = null;
  }
}

// The heights of a trade's row and a divider's, in CSS pixels, as tape.css lays them out: where
// a row of the tape stands follows from the rows above it.
export const TAPE_ROW_PX = 18;
export const TAPE_GAP_PX = 17;

const itemHeight = (item) => (item.gap !== undefined ? TAPE_GAP_PX : TAPE_ROW_PX);

// The rows written to the tape, as data: the newest `cap` items (trades and dividers as the queue
// hands them out), a ring so that adding to a full tape moves nothing. The page keeps only a
// window of them as rows; this says which items stand at which height of the tape. Index 0 is
// the newest item, at the top. Each item's start is kept on a scale that grows with every item
// added, so that adding on top moves no stored position and finding the item at a height is a
// binary search.
export class TapeRing {
  constructor(cap = DEFAULT_TAS_ROWS) {
    this.cap = cap;
    this.items = new Array(cap);
    this.starts = new Float64Array(cap);
    this.first = 0; // slot of the oldest item
    this.count = 0;
    this.end = 0; // where the next item would start
  }

  get length() {
    return this.count;
  }

  // The tape's length changed: a shorter tape keeps its newest items.
  setCap(cap) {
    if (cap === this.cap) return;
    const keep = Math.min(this.count, cap);
    const items = new Array(cap);
    const starts = new Float64Array(cap);
    for (let k = 0; k < keep; k++) {
      const slot = this.slot(keep - 1 - k);
      items[k] = this.items[slot];
      starts[k] = this.starts[slot];
    }
    this.cap = cap;
    this.items = items;
    this.starts = starts;
    this.first = 0;
    this.count = keep;
  }

  // Adds items, oldest first, on top; the oldest fall off a full tape.
  push(list) {
    for (let k = Math.max(0, list.length - this.cap); k < list.length; k++) {
      const item = list[k];
      let slot;
      if (this.count < this.cap) {
        slot = (this.first + this.count) % this.cap;
        this.count++;
      } else {
        slot = this.first;
        this.first = (this.first + 1) % this.cap;
      }
      this.items[slot] = item;
      this.starts[slot] = this.end;
      this.end += itemHeight(item);
    }
  }

  clear() {
    this.items = new Array(this.cap);
    this.first = 0;
    this.count = 0;
  }

  slot(i) {
    return (this.first + this.count - 1 - i) % this.cap;
  }

  // Item i, 0 the newest.
  at(i) {
    return this.items[this.slot(i)];
  }

  // The height of the tape above item i; `offsetOf(length)` is the whole tape's.
  offsetOf(i) {
    if (i <= 0 || this.count === 0) return 0;
    if (i >= this.count) return this.end - this.starts[this.first];
    const slot = this.slot(i);
    return this.end - this.starts[slot] - itemHeight(this.items[slot]);
  }

  get height() {
    return this.offsetOf(this.count);
  }

  // The index of the item at height y from the top (clamped to the items there are; 0 for none).
  indexAt(y) {
    // The first item whose bottom lies below y: bottoms grow with the index.
    let lo = 0;
    let hi = this.count - 1;
    if (hi < 0) return 0;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.end - this.starts[this.slot(mid)] > y) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }
}

// Decides when the tape takes a frame of its own. `clock.now()` in milliseconds,
// `clock.setTimer(fn, ms)`/`clock.clearTimer(id)`, `clock.requestFrame(fn)`; `onFrame` writes.
export class TapeScheduler {
  constructor(clock, onFrame, maxWait = TAPE_MAX_WAIT_MS) {
    this.clock = clock;
    this.onFrame = onFrame;
    this.maxWait = maxWait;
    this.frameRequested = false;
    this.timer = null;
    this.lastWrite = -Infinity;
  }

  // Asks for a frame: at once when the last write is at least `maxWait` old, else when it will be.
  // A frame or a timer already pending covers this request too.
  request() {
    if (this.frameRequested || this.timer !== null) return;
    const wait = this.lastWrite + this.maxWait - this.clock.now();
    if (wait <= 0) {
      this.askFrame();
      return;
    }
    this.timer = this.clock.setTimer(() => {
      this.timer = null;
      this.askFrame();
    }, wait);
  }

  askFrame() {
    this.frameRequested = true;
    this.clock.requestFrame(() => {
      this.frameRequested = false;
      this.onFrame();
    });
  }

  // The tape was written (in its own frame or with a ladder update): a pending timer is not
  // needed any more, and the next wait counts from now.
  wrote() {
    if (this.timer !== null) {
      this.clock.clearTimer(this.timer);
      this.timer = null;
    }
    this.lastWrite = this.clock.now();
  }
}
