// The connection on the toolbar: the symbol field and the Connect button, the status dot and
// text, the dimming of a book that is not live, the company line, and the running session's
// state (session_state.js), whose changes this module applies to the tape, statistics, LULD band
// and feed-health readout.

import { fmtClock } from './format.js';
import { $, setClass, setText } from './dom.js';
import { errorText, invoke } from './commands.js';
import { createSession, countdownDelay, sessionLook, update } from './session_state.js';
import { showFeedHealth } from './health.js';
import * as tape from './tape.js';
import { resetStats } from './stats.js';
import { sessionEnded as luldSessionEnded, resetLastTrade as resetLuldLastTrade } from './luld.js';
import { depth } from './ladder.js';
import { resetQuote } from './quote.js';

const symbolInput = $('symbol-input');
const connectBtn = $('connect-btn');
const statusDot = $('status-dot');
const statusText = $('status-text');
const bookSide = $('book-side');
const companyInfo = $('company-info');

// Read by the other modules; changed only through `sessionEvent`.
export const session = createSession();

// The status text the session's state last called for. A report that calls for the same text
// does not write it, so the error of the user's last action stays until something changes.
let statusShown = null;
// Counts a pending reconnection's seconds down between reports.
let retryTimer = null;

// Applies a session event (see session_state.js) and what follows from it on the page.
export function sessionEvent(event) {
  const fx = update(session, event, performance.now());
  if (fx.gap !== null) tape.addGap(fx.gap);
  if (fx.newTape) newTape();
  if (fx.shown === 'connected') showConnected();
  else if (fx.shown === 'disconnected') showDisconnected();
  else if (event.type === 'health' && session.connected) showSession(false);
}

// Writes the session's look (dot, status text, dimming, footer readout), each only where it
// changed; `force` writes the status text even when the state calls for the same one.
function showSession(force) {
  const look = sessionLook(session, performance.now());
  setClass(statusDot, look[0]);
  setClass(bookSide, look[0] === 'connected' ? '' : 'stale');
  if (force || look[1] !== statusShown) {
    statusShown = look[1];
    setText(statusText, look[1]);
  }
  showFeedHealth(session);
  scheduleRetryCountdown();
}

function stopRetryCountdown() {
  if (retryTimer !== null) {
    clearTimeout(retryTimer);
    retryTimer = null;
  }
}

function scheduleRetryCountdown() {
  stopRetryCountdown();
  const delay = countdownDelay(session, performance.now());
  if (delay === null) return;
  retryTimer = setTimeout(function () {
    retryTimer = null;
    showSession(false);
  }, delay);
}

function showButton(isConnected) {
  connectBtn.textContent = isConnected ? 'Disconnect' : 'Connect';
  connectBtn.className = isConnected ? 'connected' : '';
  connectBtn.disabled = false;
}

function showConnected() {
  showSession(true);
  showButton(true);
}

// The book, statistics and tape stay for reference, dimmed, with the time they stopped.
function showDisconnected() {
  stopRetryCountdown();
  statusShown = null;
  setClass(statusDot, 'disconnected');
  setText(statusText, 'Disconnected ' + fmtClock(Date.now()));
  setClass(bookSide, 'stale');
  showFeedHealth(session);
  luldSessionEnded();
  showButton(false);
}

// Another symbol's, relay's or connection's trades do not continue the old ones.
function newTape() {
  tape.newTape();
  resetQuote();
  resetLuldLastTrade();
}

function connectAction() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (!symbol) return;
  symbolInput.value = symbol;
  sessionEvent({ type: 'connect' });
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  newTape();
  resetStats();
  invoke('connect', { symbol: symbol, depth: depth() }).catch(function (e) {
    statusText.textContent = 'Error: ' + errorText(e);
    connectBtn.disabled = false;
  });
}

function disconnectAction() {
  connectBtn.disabled = true;
  invoke('disconnect')
    .catch(function (e) {
      statusText.textContent = 'Error: ' + errorText(e);
    })
    .then(function () {
      connectBtn.disabled = false;
    });
}

export function showCompanyInfo(info) {
  let text = info.long_name == null ? '' : String(info.long_name);
  const industry = info.industry == null ? '' : String(info.industry);
  const category = info.category == null ? '' : String(info.category);
  if (industry || category) text += ' | ' + industry + ' / ' + category;
  companyInfo.textContent = text;
}

// The symbol restored at load, or the last one offered when no session runs.
export function setSymbolField(symbol) {
  symbolInput.value = symbol;
}

export function symbolFieldEmpty() {
  return symbolInput.value === '';
}

export function focusSymbol() {
  symbolInput.focus();
}

export const symbolField = symbolInput;

connectBtn.addEventListener('click', function () {
  if (session.connected) disconnectAction();
  else connectAction();
});

symbolInput.addEventListener('keydown', function (e) {
  if (e.key === 'Enter') {
    e.preventDefault();
    connectAction();
  } else if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    // Handled here so that the document's handler does not close a second time.
    e.preventDefault();
    e.stopPropagation();
    invoke('close_window');
  }
});
