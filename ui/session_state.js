// The session as the page knows it: one state object, changed only by `update`, and what the
// toolbar shows for it (`sessionLook`, `countdownDelay`). No DOM; times are performance.now()
// milliseconds handed in, so node tests drive them.

import { fmtClock, isNum } from './format.js';

export function createSession() {
  return {
    connected: false,
    // The session's symbol as the last "connection-status" named it ('' for none).
    symbol: null,
    // The running session's last "feed-health", null until its first arrives.
    health: null,
    // Whether the back end reports feed health at all; until it does, a session looks live.
    healthReported: false,
    // `since` of the session's latest connection; a different one is a new connection.
    since: null,
    // While down and waiting: the moment the next attempt is due.
    retryDeadline: null,
    // Set when get_state reported a running session: that session's own "connection-status" may
    // still be on its way, and must not be taken for a session replacing it.
    stateSymbol: null,
    // Set by a Save that moves the feed to another relay: the next session starts a new tape.
    clearTapeOnNew: false,
  };
}

function forgetFeed(s) {
  s.health = null;
  s.retryDeadline = null;
  s.since = null;
}

function takeHealth(s, h, now, fx) {
  s.healthReported = true;
  const state = h.state === 'live' || h.state === 'stale' ? h.state : 'down';
  s.health = {
    state: state,
    rate: h.rate,
    age_ms: h.age_ms,
    gaps: h.gaps,
    missed: h.missed,
    reconnects: h.reconnects,
    transport: h.transport,
  };
  s.retryDeadline = state === 'down' && isNum(h.retry_ms) ? now + h.retry_ms : null;
  if (isNum(h.since)) {
    if (s.since !== null && h.since !== s.since) fx.gap = '\u2014 reconnected ' + fmtClock(h.since) + ' \u2014';
    s.since = h.since;
  }
}

// `sameSession`: the report describes the running session (get_state), never a new one.
function takeStatus(s, isConnected, symbol, sameSession, fx) {
  const name = symbol == null ? '' : String(symbol);
  const echo = isConnected && s.stateSymbol !== null && name === s.stateSymbol;
  s.stateSymbol = null;
  const replaced = isConnected && s.connected && !sameSession && !echo;
  s.connected = isConnected;
  fx.shown = isConnected ? 'connected' : 'disconnected';
  if (!isConnected) {
    forgetFeed(s);
    return;
  }
  if ((s.symbol !== null && name !== s.symbol) || s.clearTapeOnNew) fx.newTape = true;
  s.clearTapeOnNew = false;
  s.symbol = name;
  // A session took the place of the running one: what its feed is doing is not known yet.
  if (replaced) forgetFeed(s);
}

// Applies one thing that happened to the session and says what the page must do about it:
//   { gap }      a divider text for the tape (a new connection of the same session), or null;
//   { newTape }  the session's trades do not continue the tape's (applied after the gap);
//   { shown }    'connected' or 'disconnected' when the toolbar shows the session anew, or null.
// Events:
//   { type: 'status', connected, symbol }      a "connection-status";
//   { type: 'health', health }                 a "feed-health" (an object);
//   { type: 'restore', connected, symbol, feedHealth }   get_state's answer at load;
//   { type: 'connect' }                        the user asked for a session;
//   { type: 'save', relayChanged }             the user saved the connection settings;
//   { type: 'save-refused' }                   ... and they were refused.
export function update(s, event, now) {
  const fx = { gap: null, newTape: false, shown: null };
  switch (event.type) {
    case 'status':
      takeStatus(s, !!event.connected, event.symbol, false, fx);
      break;
    case 'health':
      takeHealth(s, event.health, now, fx);
      break;
    case 'restore':
      if (event.feedHealth != null) takeHealth(s, event.feedHealth, now, fx);
      else if (event.feedHealth === null) s.healthReported = true;
      if (event.connected) {
        const alreadyShown = s.connected;
        takeStatus(s, true, event.symbol, true, fx);
        // Unless its "connection-status" came first, it is still to come.
        if (!alreadyShown) s.stateSymbol = s.symbol;
      }
      break;
    case 'connect':
      s.stateSymbol = null;
      break;
    case 'save':
      // Saving while connected starts the session again; through another relay (the QUIC feed
      // does not use the WebSocket relay) its trades start a new tape.
      s.stateSymbol = null;
      s.clearTapeOnNew = s.connected && !!event.relayChanged && !(s.health !== null && s.health.transport === 'quic');
      break;
    case 'save-refused':
      s.clearTapeOnNew = false;
      break;
    default:
      throw new Error('unknown session event: ' + event.type);
  }
  return fx;
}

// The toolbar's dot class and status text for the running session. Green only while the relay
// answers; amber, with what is happening, while it does not or while there is no connection.
export function sessionLook(s, now) {
  const name = s.symbol ? s.symbol : 'Connected';
  const h = s.health;
  if (h === null) return s.healthReported ? ['reconnecting', 'Connecting\u2026'] : ['connected', name];
  if (h.state === 'live') return ['connected', name];
  if (h.state === 'stale') return ['reconnecting', 'No answer from relay'];
  // Whole seconds, rounded up: "in 1 s" until the attempt is due.
  const left = s.retryDeadline === null ? 0 : Math.ceil((s.retryDeadline - now) / 1000);
  if (left > 0) return ['reconnecting', 'Reconnecting in ' + left + ' s'];
  const hadConnection = s.since !== null || h.reconnects > 0;
  return ['reconnecting', hadConnection ? 'Reconnecting\u2026' : 'Connecting\u2026'];
}

// While a reconnection is pending the status text counts down on its own, one change a second:
// the delay until just past the moment the rounded-up seconds drop by one, or null when nothing
// is to count.
export function countdownDelay(s, now) {
  if (!s.connected || s.health === null || s.health.state !== 'down' || s.retryDeadline === null) return null;
  const remaining = s.retryDeadline - now;
  if (remaining <= 0) return null;
  return remaining - (Math.ceil(remaining / 1000) - 1) * 1000 + 1;
}
