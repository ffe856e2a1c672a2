// The time and sales tape on the page: its rows (built once, recycled when the tape is full), the
// hold while the trader reads it, and the button that counts the trades waiting meanwhile. What
// waits and when it is written is the queue's and the scheduler's (tape_queue.js).

import { fmtPrice, isNum } from './format.js';
import { $, td, setClass, setData, setText } from './dom.js';
import { TapeQueue, TapeScheduler } from './tape_queue.js';
import { display } from './display.js';

const tasPanel = $('tas-panel');
const tasScroll = $('tas-scroll');
const tasNewBtn = $('tas-new-btn');
const tasBody = $('tas-body');

// Its cap follows the tape length of the display options, read as each trade arrives.
const queue = new TapeQueue(display.tape_rows);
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

// The new trades go on top, newest first. Once the tape is full, the rows that fall off the
// bottom are the ones that come back on top with the new trades' texts: the tape never builds
// more rows than it shows, and the rows in between keep their content and layout. A tape made
// shorter loses its oldest rows at its next write.
function writeTape(queued) {
  const count = queued.length;
  const cap = queue.cap;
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
  showQueuedCount();
  tasBody.replaceChildren();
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
    const away = tasScroll.scrollTop > 1;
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
  releaseTape();
});
