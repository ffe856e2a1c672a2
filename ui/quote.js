// The quote line under the statistics, shown with them: the sizes at the best bid and ask, the
// last trade's price (coloured by its tick) and size, and the high and low of the trades seen
// since the session's tape began.

import { fmtCount, fmtPrice, isNum } from './format.js';
import { $, setClass, setText } from './dom.js';
import { tradeTick } from './tape_queue.js';

const bidSize = $('quote-bid-size');
const askSize = $('quote-ask-size');
const last = $('quote-last');
const lastSize = $('quote-last-size');
const high = $('quote-high');
const low = $('quote-low');

const TICK_CLASSES = { 'tas-up': 'quote-up', 'tas-down': 'quote-down', 'tas-flat': 'quote-flat' };

let lastPrice = null;
let highPrice = null;
let lowPrice = null;

function levelSize(levels) {
  const top = Array.isArray(levels) ? levels[0] : null;
  return top && isNum(top.total_size) ? fmtCount(top.total_size) : '--';
}

// Takes a "depth-update": the totals of its first level on each side.
export function showQuoteSizes(d) {
  setText(bidSize, levelSize(d.bids));
  setText(askSize, levelSize(d.asks));
}

// Takes every "trade-update", also one too small for the tape.
export function showLastTrade(t) {
  if (!isNum(t.price)) return;
  setClass(last, 'quote-last ' + TICK_CLASSES[tradeTick(lastPrice, t.price)]);
  lastPrice = t.price;
  setText(last, fmtPrice(t.price));
  setText(lastSize, isNum(t.size) ? fmtCount(t.size) : '--');
  if (highPrice === null || t.price > highPrice) highPrice = t.price;
  if (lowPrice === null || t.price < lowPrice) lowPrice = t.price;
  setText(high, fmtPrice(highPrice));
  setText(low, fmtPrice(lowPrice));
}

// A new tape (a new session's symbol, relay or connection): no last trade, no range.
export function resetQuote() {
  lastPrice = null;
  highPrice = null;
  lowPrice = null;
  for (const el of [bidSize, askSize, last, lastSize, high, low]) setText(el, '--');
  setClass(last, 'quote-last');
}
