// The LULD band: its switch, the dot that says whether the band's feed is connected, and the bar
// with the limits, the last trade's distance from each (amber within 1 %) and the relay's
// indicator text.

import { fmtPrice, isNum } from './format.js';
import { $, setClass, setText } from './dom.js';
import { invoke } from './commands.js';

// Closer than this (in per cent of the last trade's price) a limit is near.
export const NEAR_LIMIT_PCT = 1;
// The indicator is the relay's text: shown at most this many characters long.
export const MAX_INDICATOR_CHARS = 24;

const luldCheckbox = $('luld-checkbox');
const luldDot = $('luld-dot');
const luldBar = $('luld-bar');
const luldUp = $('luld-up');
const luldDown = $('luld-down');
const upDistance = $('luld-up-dist');
const downDistance = $('luld-down-dist');
const indicator = $('luld-indicator');

// The band shown (0 for a limit the relay did not send) and the last trade's price.
const band = { up: null, down: null, last: null };

// How far the last trade would have to move to reach the limit, in per cent of its price:
// negative once it is beyond. Null without a trade or a limit.
export function limitDistance(limit, last, side) {
  if (!isNum(limit) || limit <= 0 || !isNum(last) || last <= 0) return null;
  return ((side === 'up' ? limit - last : last - limit) / last) * 100;
}

// The figure shown decides the colour: 10.10 against 10.00 is 0.99999…, shown as 1.00 %, not near.
function showDistance(el, pct) {
  const shown = pct === null ? '' : pct.toFixed(2);
  setText(el, pct === null ? '' : shown + '%');
  setClass(el, pct !== null && Number(shown) < NEAR_LIMIT_PCT ? 'luld-dist luld-near' : 'luld-dist');
}

function showDistances() {
  showDistance(upDistance, limitDistance(band.up, band.last, 'up'));
  showDistance(downDistance, limitDistance(band.down, band.last, 'down'));
}

// The relay's own text, cut to a length the bar has room for; the whole text (as far as the
// tooltip's own bound) in the tooltip.
export function indicatorText(v) {
  if (typeof v !== 'string') return '';
  const chars = Array.from(v.trim());
  return chars.length > MAX_INDICATOR_CHARS ? chars.slice(0, MAX_INDICATOR_CHARS - 1).join('') + '\u2026' : chars.join('');
}

function showIndicator(v) {
  const t = indicatorText(v);
  setText(indicator, t);
  indicator.title = t === '' ? '' : Array.from(v).slice(0, 200).join('');
  indicator.classList.toggle('hidden', t === '');
}

function clearLimits() {
  luldUp.textContent = '--';
  luldDown.textContent = '--';
  band.up = null;
  band.down = null;
  showDistances();
  showIndicator(null);
}

function showLuldGone() {
  luldDot.className = 'luld-dot disconnected';
  luldBar.style.display = 'none';
  clearLimits();
}

export function setLuldEnabled(on) {
  luldCheckbox.checked = on;
}

// A "luld-connection-status"; `sessionConnected` whether a Level II session is running.
export function showLuldStatus(s, sessionConnected) {
  if (s.connected) {
    luldDot.className = 'luld-dot connected';
  } else if (luldCheckbox.checked && sessionConnected) {
    // The band the session should have is missing: it says so instead of vanishing.
    luldDot.className = 'luld-dot down';
    clearLimits();
    luldBar.style.display = 'flex';
  } else {
    showLuldGone();
  }
}

// The session ended: a band shown as missing goes with it.
export function sessionEnded() {
  if (luldDot.className === 'luld-dot down') showLuldGone();
}

// A "luld-update" while the session's symbol is `sessionSymbol`. A band is shown only when both
// limits are prices (finite, above 0) and it is that symbol's (or names none). Another symbol's
// band is ignored; a band of this symbol without two prices clears the shown limits, as no band
// is known then. The indicator is shown whenever the band is this symbol's.
export function showLuldUpdate(u, sessionSymbol) {
  const bandSymbol = u.symbol == null ? '' : String(u.symbol).toUpperCase();
  if (bandSymbol !== '' && bandSymbol !== String(sessionSymbol || '').toUpperCase()) return;
  const valid = isNum(u.limit_up) && isNum(u.limit_down) && u.limit_up > 0 && u.limit_down > 0;
  luldUp.textContent = valid ? fmtPrice(u.limit_up) : '--';
  luldDown.textContent = valid ? fmtPrice(u.limit_down) : '--';
  band.up = valid ? u.limit_up : null;
  band.down = valid ? u.limit_down : null;
  showDistances();
  showIndicator(u.indicator);
  luldBar.style.display = 'flex';
}

// Takes every "trade-update", also one too small for the tape.
export function showLastTrade(t) {
  if (!isNum(t.price)) return;
  band.last = t.price;
  showDistances();
}

// A new tape (another symbol, relay or connection): no last trade to measure from.
export function resetLastTrade() {
  band.last = null;
  showDistances();
}

luldCheckbox.addEventListener('change', function () {
  invoke('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) {
    luldBar.style.display = 'none';
    clearLimits();
  }
});
