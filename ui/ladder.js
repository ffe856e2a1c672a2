// The depth ladder: the book's levels as rows kept in place between updates, the Flow columns
// with each level's recent change, the Totals columns with each level's total size and a bar
// against the largest total shown, the depth control (slider and +/- keys), and the
// top-of-book line with the spread and the update count under it.

import { fmtCount, fmtFlow, fmtPrice, isNum, venueName } from './format.js';
import { $, td, setClass, setData, setText } from './dom.js';
import { invoke } from './commands.js';

const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;

const depthSlider = $('depth-slider');
const depthValue = $('depth-value');
const flowCheckbox = $('flow-checkbox');
const totalsCheckbox = $('totals-checkbox');
const tobBid = $('tob-bid');
const tobSpread = $('tob-spread');
const tobAsk = $('tob-ask');
const bookFixedTable = $('book-fixed-table');
const bookTable = $('book-table');
const bookBody = $('book-body');
const spreadDisplay = $('spread-display');
const updateCount = $('update-count');

// The last update's levels, kept for a change of depth or of Flow.
let lastBids = [];
let lastAsks = [];
let lastBidFlow = null;
let lastAskFlow = null;
let flowOn = false;
let totalsOn = false;
let depthDebounceTimer = null;

// One ladder row with its cells and their text nodes, cloned for every sub-row: cloning a
// prepared row is several times cheaper than creating each cell, and filling existing text nodes
// never parses markup. The venue and separator cells have no class; the style finds them by
// their neighbours.
function ladderTemplate(flow, totals) {
  const inner = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
  const classes = (flow ? ['flow-cell'] : [])
    .concat(totals ? ['bid-total'] : [], inner, totals ? ['ask-total'] : [], flow ? ['flow-cell'] : []);
  const tr = document.createElement('tr');
  classes.forEach(function (cls) {
    td(tr, '', cls).appendChild(document.createTextNode(''));
  });
  tr.cells[classes.indexOf('bid-price') + 1].firstChild.data = '\u2502';
  return tr;
}

// Indexed by (Flow on ? 1 : 0) + (Totals on ? 2 : 0).
const rowTemplates = [ladderTemplate(false, false), ladderTemplate(true, false), ladderTemplate(false, true), ladderTemplate(true, true)];

// A flow cell: the level's change over the last five seconds, nothing when it is unchanged or
// the level is new (null).
function fillFlowCell(cell, change) {
  if (isNum(change) && change !== 0) {
    setClass(cell, change > 0 ? 'flow-cell flow-add' : 'flow-cell flow-pull');
    setData(cell.firstChild, fmtFlow(change));
  } else {
    setClass(cell, 'flow-cell');
    setData(cell.firstChild, '');
  }
}

// A total cell: the level's total size, digits grouped, over a bar as long as its share of the
// largest total shown (whole per cents, so that a small change writes nothing).
function fillTotalCell(cell, total, largest) {
  const has = isNum(total) && total >= 0;
  setData(cell.firstChild, has ? fmtCount(total) : '');
  const bar = has && largest > 0 ? Math.round((100 * total) / largest) + '%' : '0%';
  if (cell.bar !== bar) {
    cell.bar = bar;
    cell.style.setProperty('--bar', bar);
  }
}

// Fills one ladder row: a level's sub-row `s` (its first carries the prices and, with Flow or
// Totals on, the changes and the totals).
function fillLadderRow(tr, colorClass, bid, ask, bidVenues, askVenues, s, bidChange, askChange, largest) {
  setClass(tr, colorClass);
  const cells = tr.cells;
  const f = flowOn ? 1 : 0;
  const o = f + (totalsOn ? 1 : 0);
  const bv = bidVenues[s];
  const av = askVenues[s];
  setData(cells[o].firstChild, bv ? String(bv[1]) : '');
  setData(cells[o + 1].firstChild, bv ? venueName(bv[0]) : '');
  setData(cells[o + 2].firstChild, s === 0 && bid && isNum(bid.price) ? fmtPrice(bid.price) : '');
  setData(cells[o + 4].firstChild, s === 0 && ask && isNum(ask.price) ? fmtPrice(ask.price) : '');
  setData(cells[o + 5].firstChild, av ? venueName(av[0]) : '');
  setData(cells[o + 6].firstChild, av ? String(av[1]) : '');
  if (totalsOn) {
    fillTotalCell(cells[f], s === 0 && bid ? bid.total_size : null, largest);
    fillTotalCell(cells[o + 7], s === 0 && ask ? ask.total_size : null, largest);
  }
  if (flowOn) {
    fillFlowCell(cells[0], s === 0 ? bidChange : null);
    fillFlowCell(cells[cells.length - 1], s === 0 ? askChange : null);
  }
}

function largestTotal(levels, largest) {
  for (const l of levels) if (l && isNum(l.total_size) && l.total_size > largest) largest = l.total_size;
  return largest;
}

// The ladder's rows stay in place from one update to the next: only the texts and classes
// that changed are written, rows are added (filled before they are shown, in one insertion)
// or removed (in one removal) only when the number of rows changes.
function renderBook(bids, asks, bidFlow, askFlow) {
  const rows = bookBody.rows;
  const template = rowTemplates[(flowOn ? 1 : 0) + (totalsOn ? 2 : 0)];
  const largest = totalsOn ? largestTotal(asks, largestTotal(bids, 0)) : 0;
  const bidChanges = flowOn && Array.isArray(bidFlow) ? bidFlow : [];
  const askChanges = flowOn && Array.isArray(askFlow) ? askFlow : [];
  const shown = rows.length;
  let frag = null;
  let r = 0;
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const bidVenues = bid && bid.exchanges ? bid.exchanges : [];
    const askVenues = ask && ask.exchanges ? ask.exchanges : [];
    const subRows = Math.max(bidVenues.length, askVenues.length, 1);
    const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let s = 0; s < subRows; s++, r++) {
      let tr;
      if (r < shown) {
        tr = rows[r];
      } else {
        tr = template.cloneNode(true);
        if (frag === null) frag = document.createDocumentFragment();
        frag.appendChild(tr);
      }
      fillLadderRow(tr, colorClass, bid, ask, bidVenues, askVenues, s, bidChanges[i], askChanges[i], largest);
    }
  }
  if (frag !== null) bookBody.appendChild(frag);
  // No Range for this: a live range stays registered with the document, updated on every
  // change to it, until it is collected.
  for (let n = shown - r; n > 0; n--) bookBody.lastElementChild.remove();
}

export function depth() {
  return parseInt(depthSlider.value, 10);
}

function renderBookAtDepth() {
  const d = depth();
  renderBook(lastBids.slice(0, d), lastAsks.slice(0, d), lastBidFlow, lastAskFlow);
}

// Takes a "depth-update"'s levels.
export function showDepth(d) {
  lastBids = Array.isArray(d.bids) ? d.bids : [];
  lastAsks = Array.isArray(d.asks) ? d.asks : [];
  lastBidFlow = flowOn && Array.isArray(d.bid_flow) ? d.bid_flow : null;
  lastAskFlow = flowOn && Array.isArray(d.ask_flow) ? d.ask_flow : null;
  renderBook(lastBids, lastAsks, lastBidFlow, lastAskFlow);
}

// Takes a "depth-update"'s best prices, spread and count.
export function showQuote(d) {
  setText(tobBid, isNum(d.best_bid) ? fmtPrice(d.best_bid) : '--');
  setText(tobAsk, isNum(d.best_ask) ? fmtPrice(d.best_ask) : '--');
  setText(tobSpread, isNum(d.spread) ? d.spread.toFixed(4) : '--');
  setText(updateCount, 'Updates: ' + d.update_count);
  setText(spreadDisplay, isNum(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --');
}

// The extra columns of Flow and Totals, a pair for each: a column and a header on each side
// while it is on; off, the ladder's columns are exactly those without it. Flow's go on the outer
// edges, Totals' beside the sizes (inside Flow's). The rows are rebuilt with the other row
// layout.
function columnPair(colClass, headClass, heading) {
  const parts = [];
  for (const table of [bookFixedTable, bookTable]) {
    const colgroup = table.querySelector('colgroup');
    const col = function () {
      const c = document.createElement('col');
      c.className = colClass;
      return c;
    };
    parts.push({ parent: colgroup, sizes: () => colgroup.querySelectorAll('col.cg-size'), first: col(), last: col() });
  }
  const headRow = bookFixedTable.tHead.rows[0];
  const th = function (side) {
    const cell = document.createElement('th');
    cell.className = side + ' ' + headClass;
    cell.textContent = heading;
    return cell;
  };
  parts.push({ parent: headRow, sizes: () => headRow.querySelectorAll('th.size-head'), first: th('bid-side'), last: th('ask-side') });
  return parts;
}

const flowColumns = columnPair('cg-flow', 'flow-head', '\u03945s');
const totalColumns = columnPair('cg-total', 'total-head', 'Total');

function showColumns(parts, on, outer) {
  for (const p of parts) {
    if (!on) {
      p.first.remove();
      p.last.remove();
    } else if (outer) {
      p.parent.insertBefore(p.first, p.parent.firstElementChild);
      p.parent.appendChild(p.last);
    } else {
      const sizes = p.sizes();
      sizes[0].before(p.first);
      sizes[sizes.length - 1].after(p.last);
    }
  }
}

function relayout() {
  for (const table of [bookFixedTable, bookTable]) {
    table.classList.toggle('flow-on', flowOn);
    table.classList.toggle('totals-on', totalsOn);
  }
  bookBody.replaceChildren();
  renderBookAtDepth();
}

export function setFlowColumns(on) {
  flowCheckbox.checked = on;
  if (on === flowOn) return;
  flowOn = on;
  showColumns(flowColumns, on, true);
  if (!on) {
    lastBidFlow = null;
    lastAskFlow = null;
  }
  relayout();
}

export function setTotalColumns(on) {
  totalsCheckbox.checked = on;
  if (on === totalsOn) return;
  totalsOn = on;
  showColumns(totalColumns, on, false);
  relayout();
}

// The depth as get_state restores it: shown, not sent back.
export function setDepth(d) {
  depthSlider.value = String(d);
  depthValue.textContent = String(d);
}

function depthChanged(d) {
  depthValue.textContent = String(d);
  renderBookAtDepth();
  clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(function () {
    depthDebounceTimer = null;
    invoke('set_depth', { depth: d });
  }, DEPTH_DEBOUNCE_MS);
}

export function stepDepth(delta) {
  const min = parseInt(depthSlider.min, 10);
  const max = parseInt(depthSlider.max, 10);
  const current = depth();
  const next = Math.min(max, Math.max(min, current + delta));
  if (next === current) return;
  depthSlider.value = String(next);
  depthChanged(next);
}

depthSlider.addEventListener('input', function () {
  depthChanged(depth());
});

flowCheckbox.addEventListener('change', function () {
  setFlowColumns(flowCheckbox.checked);
  invoke('set_flow', { on: flowCheckbox.checked });
});

totalsCheckbox.addEventListener('change', function () {
  setTotalColumns(totalsCheckbox.checked);
  invoke('set_totals', { on: totalsCheckbox.checked });
});
