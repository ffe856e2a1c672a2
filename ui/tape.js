// The time and sales tape on the page: its rows (built once, recycled when the tape is full), the
// hold while the trader reads it, and the button that counts the trades waiting meanwhile. What
// waits and when it is written is the queue's and the scheduler's (tape_queue.js).
//
// The tape keeps as many items as its length says (up to 10,000) as data, in a ring, and at most
// WINDOW_ROWS of them as rows: the newest while the tape is live, and wherever the trader
// scrolls a held tape, the items around what is in view. The tbody's padding above and below
// the rows stands for the items that are not rows, so that the scrollbar and every row's place
// are those of the whole tape. A live tape costs the same whatever its length: a write changes
// at most WINDOW_ROWS rows and the padding below them.

import { fmtPrice, isNum } from './format.js';
import { $, td, setClass, setData, setText } from './dom.js';
import { TapeQueue, TapeRing, TapeScheduler } from './tape_queue.js';
import { display } from './display.js';

const tasPanel = $('tas-panel');
const tasScroll = $('tas-scroll');
const tasNewBtn = $('tas-new-btn');
const tasBody = $('tas-body');

// The most rows the tape builds: more than a tape fills at any window size and zoom (1050 px at
// 50 % is 117 rows), so that a scroll moves within them for a while before the window moves.
const WINDOW_ROWS = 200;

// Its cap follows the tape length of the display options, read as each trade arrives.
const queue = new TapeQueue(display.tape_rows);
// What has been written, and the index of the item the first row shows.
const ring = new TapeRing(display.tape_rows);
let windowStart = 0;
// The scroll box's height, from its resize observer: deciding never makes the engine lay out.
let viewHeight = 0;
const scheduler = new TapeScheduler(
  {
    now: () => performance.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (id) => clearTimeout(id),
    requestFrame: (fn) => requestAnimationFrame(fn),
  },
  flushTrades
);

// One tape row with its four cells and their text nodes; the time and venue cells never get a
// class, the price and size cells and the row carry the tick class.
const tapeRowTemplate = (function () {
  const tr = document.createElement('tr');
  for (let c = 0; c < 4; c++) td(tr, '', '').appendChild(document.createTextNode(''));
  return tr;
})();

// A divider across the tape where the feed's data stopped and a new connection began: a row
// like a trade's for the cap, one cell wide.
const tapeGapTemplate = (function () {
  const tr = document.createElement('tr');
  tr.className = 'tas-gap';
  td(tr, '', '').appendChild(document.createTextNode(''));
  tr.cells[0].colSpan = 4;
  return tr;
})();

export function addTrade(t) {
  queue.cap = display.tape_rows;
  if (queue.addTrade(t, display)) scheduler.request();
}

// Queued like a trade, so that a held tape keeps it in order with the trades around it.
export function addGap(text) {
  queue.addGap(text);
  scheduler.request();
}

function fillTapeRow(tr, t, tick, cls) {
  setClass(tr, cls);
  const cells = tr.cells;
  setClass(cells[1], tick);
  setClass(cells[2], tick);
  setData(cells[0].firstChild, t.time == null ? '' : String(t.time));
  setData(cells[1].firstChild, isNum(t.price) ? fmtPrice(t.price) : '--');
  setData(cells[2].firstChild, t.size == null ? '' : String(t.size));
  setData(cells[3].firstChild, t.exchange == null ? '' : String(t.exchange));
}

// Writes the waiting trades, from the tape's own frame or from a ladder update.
export function flushTrades() {
  if (queue.length === 0) return;
  // Held: the trades wait in the queue (data, never rows) and the button counts them.
  if (tapeHeld()) {
    showQueuedCount();
    return;
  }
  scheduler.wrote();
  writeTape(queue.take());
  showQueuedCount();
}

// The new trades go on top, newest first. Once the window is full, the rows that fall off the
// bottom are the ones that come back on top with the new trades' texts: the tape never builds
// more rows than its window, and the rows in between keep their content and layout. A tape made
// shorter loses its oldest rows at its next write.
function writeTape(all) {
  ring.setCap(queue.cap);
  ring.push(all);
  // A window moved down by a scroll comes back to the top, written from the data.
  if (windowStart !== 0) {
    renderWindow(0);
    return;
  }
  const cap = Math.min(queue.cap, WINDOW_ROWS);
  const queued = all.length > cap ? all.slice(-cap) : all;
  const count = queued.length;
  let shown = tasBody.rows.length;
  for (; shown > cap; shown--) tasBody.lastElementChild.remove();
  let recycled = Math.max(0, shown + count - cap);
  const frag = document.createDocumentFragment();
  for (let i = count - 1; i >= 0; i--) {
    const item = queued[i];
    const isGap = item.gap !== undefined;
    let tr = null;
    if (recycled > 0) {
      // Taken out before it is filled, so that filling it touches nothing on screen. A row of
      // another kind counts against the cap like any row but is not refilled as a trade.
      tr = tasBody.lastElementChild;
      tr.remove();
      recycled--;
      // A divider and a trade have different cells: a row of the other kind is not reused.
      if (isGap ? !isGapRow(tr) : !isTradeRow(tr)) tr = null;
    }
    if (isGap) {
      if (tr === null) tr = tapeGapTemplate.cloneNode(true);
      setData(tr.cells[0].firstChild, item.gap);
    } else {
      if (tr === null) tr = tapeRowTemplate.cloneNode(true);
      fillTapeRow(tr, item.trade, item.tick, item.cls);
    }
    frag.appendChild(tr);
  }
  tasBody.insertBefore(frag, tasBody.firstChild);
  setPadding(0, ring.height - ring.offsetOf(Math.min(shown + count, cap)));
}

// Shows the items from `start` on as the window's rows, in place: a row of the right kind keeps
// its element and takes the item's texts.
function renderWindow(start) {
  const n = Math.max(0, Math.min(WINDOW_ROWS, ring.length - start));
  const rows = tasBody.rows;
  for (let i = 0; i < n; i++) {
    const item = ring.at(start + i);
    const isGap = item.gap !== undefined;
    let tr = rows[i];
    if (tr === undefined || (isGap ? !isGapRow(tr) : !isTradeRow(tr))) {
      const fresh = (isGap ? tapeGapTemplate : tapeRowTemplate).cloneNode(true);
      if (tr === undefined) tasBody.appendChild(fresh);
      else tr.replaceWith(fresh);
      tr = fresh;
    }
    if (isGap) setData(tr.cells[0].firstChild, item.gap);
    else fillTapeRow(tr, item.trade, item.tick, item.cls);
  }
  while (rows.length > n) tasBody.lastElementChild.remove();
  windowStart = start;
  setPadding(ring.offsetOf(start), ring.height - ring.offsetOf(start + n));
}

let paddingTop = 0;
let paddingBottom = 0;

function setPadding(top, bottom) {
  if (top !== paddingTop) {
    paddingTop = top;
    tasBody.style.paddingTop = top + 'px';
  }
  if (bottom !== paddingBottom) {
    paddingBottom = bottom;
    tasBody.style.paddingBottom = bottom + 'px';
  }
}

// Moves the window when what is in view at scroll height `y` nears its ends (a quarter of it
// from them), to stand centred on the view again: a scroll within the window changes nothing.
function followScroll(y) {
  const n = Math.min(WINDOW_ROWS, ring.length);
  if (ring.length <= n && windowStart === 0) return;
  const first = ring.indexAt(y);
  const last = ring.indexAt(y + viewHeight);
  const margin = WINDOW_ROWS >> 2;
  const lo = windowStart === 0 ? 0 : windowStart + margin;
  const hi = windowStart + n >= ring.length ? ring.length - 1 : windowStart + n - 1 - margin;
  if (first >= lo && last <= hi) return;
  // A view taller than the window (no screen here is) gets the window from its top row.
  const start = first - Math.max(0, (WINDOW_ROWS - (last - first + 1)) >> 1);
  renderWindow(Math.max(0, Math.min(start, ring.length - n)));
}

function isTradeRow(tr) {
  return tr.cells.length === 4 && !tr.classList.contains('tas-gap');
}

function isGapRow(tr) {
  return tr.cells.length === 1 && tr.classList.contains('tas-gap');
}

// Starts a new tape: another symbol's or another relay's trades do not continue the old ones.
export function newTape() {
  queue.restart();
  ring.clear();
  windowStart = 0;
  showQueuedCount();
  tasBody.replaceChildren();
  setPadding(0, 0);
}

// A tape that can be read: while the pointer is over it or it is scrolled away from the top,
// new trades do not move the rows under the eye. They wait in the queue, a button at the top
// counts them and goes back to the live top; the pointer leaving a tape at its top does too.
// Both states are kept from their events, so that deciding never makes the engine lay out.
let pointerOnTape = false;
let tapeScrolledAway = false;

function tapeHeld() {
  return pointerOnTape || tapeScrolledAway;
}

function showQueuedCount() {
  const show = queue.newCount > 0 && tapeHeld();
  setText(tasNewBtn, show ? queue.newCount + ' new \u25B2' : '');
  tasNewBtn.classList.toggle('hidden', !show);
}

function releaseTape() {
  if (tapeHeld()) return;
  showQueuedCount();
  if (queue.length > 0) scheduler.request();
}

tasPanel.addEventListener('mouseenter', function () {
  pointerOnTape = true;
});

tasPanel.addEventListener('mouseleave', function () {
  pointerOnTape = false;
  releaseTape();
});

tasScroll.addEventListener(
  'scroll',
  function () {
    const top = tasScroll.scrollTop;
    followScroll(top);
    const away = top > 1;
    if (away === tapeScrolledAway) return;
    tapeScrolledAway = away;
    releaseTape();
  },
  { passive: true }
);

// Asked for the live tape: it stays live under the pointer until the pointer leaves and comes
// back.
tasNewBtn.addEventListener('click', function () {
  pointerOnTape = false;
  tapeScrolledAway = false;
  tasScroll.scrollTop = 0;
  if (windowStart !== 0) renderWindow(0);
  releaseTape();
});

new ResizeObserver(function (entries) {
  viewHeight = entries[entries.length - 1].contentRect.height;
  followScroll(tasScroll.scrollTop);
}).observe(tasScroll);
