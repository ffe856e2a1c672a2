// The session's state and the toolbar's look for it, without a browser: what a report changes,
// when the tape starts anew or takes a divider, and the reconnection countdown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { countdownDelay, createSession, sessionLook, update } from '../../ui/session_state.js';

const live = (since, extra = {}) => ({ state: 'live', rate: 10, since, reconnects: 0, ...extra });

function connected(symbol = 'AAPL') {
  const s = createSession();
  update(s, { type: 'status', connected: true, symbol }, 0);
  return s;
}

test('the look follows the feed health the session reports', () => {
  const s = connected();
  assert.deepEqual(sessionLook(s, 0), ['connected', 'AAPL'], 'no reports at all: live');
  const cases = [
    [{ state: 'live' }, ['connected', 'AAPL']],
    [{ state: 'stale' }, ['reconnecting', 'No answer from relay']],
    [{ state: 'down', retry_ms: 4500, reconnects: 0 }, ['reconnecting', 'Reconnecting in 5 s']],
    [{ state: 'down', reconnects: 0 }, ['reconnecting', 'Connecting\u2026']],
    [{ state: 'down', reconnects: 2 }, ['reconnecting', 'Reconnecting\u2026']],
    [{ state: 'nonsense', reconnects: 0 }, ['reconnecting', 'Connecting\u2026']],
  ];
  for (const [health, look] of cases) {
    update(s, { type: 'health', health }, 0);
    assert.deepEqual(sessionLook(s, 0), look, JSON.stringify(health));
  }
});

test('a session whose back end reports no health yet is connecting, not live', () => {
  const s = createSession();
  update(s, { type: 'restore', connected: true, symbol: 'MSFT', feedHealth: null }, 0);
  assert.deepEqual(sessionLook(s, 0), ['reconnecting', 'Connecting\u2026']);
});

test('the countdown to the next attempt rounds up and ticks just past each whole second', () => {
  const s = connected();
  update(s, { type: 'health', health: { state: 'down', retry_ms: 4500, reconnects: 1 } }, 1000);
  const steps = [
    [1000, 'Reconnecting in 5 s', 501],
    [1501, 'Reconnecting in 4 s', 1000],
    [4499, 'Reconnecting in 2 s', 2],
    [4500, 'Reconnecting in 1 s', 1001],
    [5499, 'Reconnecting in 1 s', 2],
    [5500, 'Reconnecting\u2026', null],
  ];
  for (const [now, text, delay] of steps) {
    assert.equal(sessionLook(s, now)[1], text, `at ${now}`);
    assert.equal(countdownDelay(s, now), delay, `at ${now}`);
  }
  update(s, { type: 'status', connected: false }, 2000);
  assert.equal(countdownDelay(s, 2000), null, 'no countdown without a session');
});

test('a new connection of the same session puts a divider on the tape', () => {
  const s = connected();
  const gaps = [100, 100, 200, undefined, 300].map(
    (since) => update(s, { type: 'health', health: live(since) }, 0).gap
  );
  assert.equal(gaps[0], null, 'the first connection is no gap');
  assert.equal(gaps[1], null, 'the same connection');
  assert.match(gaps[2], /^\u2014 reconnected \d\d:\d\d:\d\d \u2014$/);
  assert.equal(gaps[3], null, 'a report without `since` changes nothing');
  assert.notEqual(gaps[4], null);
});

test('the tape starts anew for another symbol or after a save that moved the feed to another relay', () => {
  const cases = [
    { name: 'same symbol again', steps: [], symbol: 'AAPL', newTape: false },
    { name: 'another symbol', steps: [], symbol: 'MSFT', newTape: true },
    { name: 'another relay', steps: [{ type: 'save', relayChanged: true }], symbol: 'AAPL', newTape: true },
    { name: 'same relay', steps: [{ type: 'save', relayChanged: false }], symbol: 'AAPL', newTape: false },
    {
      name: 'save refused',
      steps: [{ type: 'save', relayChanged: true }, { type: 'save-refused' }],
      symbol: 'AAPL',
      newTape: false,
    },
    {
      name: 'QUIC feed does not use the relay',
      steps: [{ type: 'health', health: live(1, { transport: 'quic' }) }, { type: 'save', relayChanged: true }],
      symbol: 'AAPL',
      newTape: false,
    },
  ];
  for (const c of cases) {
    const s = connected('AAPL');
    for (const step of c.steps) update(s, step, 0);
    const fx = update(s, { type: 'status', connected: true, symbol: c.symbol }, 0);
    assert.equal(fx.newTape, c.newTape, c.name);
    assert.equal(fx.shown, 'connected', c.name);
  }
  const s = createSession();
  update(s, { type: 'save', relayChanged: true }, 0);
  assert.equal(update(s, { type: 'status', connected: true, symbol: 'AAPL' }, 0).newTape, false, 'not connected at save');
});

test('the running session restored at load is not replaced by its own late status', () => {
  const s = createSession();
  update(s, { type: 'restore', connected: true, symbol: 'AAPL', feedHealth: live(5) }, 0);
  update(s, { type: 'status', connected: true, symbol: 'AAPL' }, 0);
  assert.equal(s.health.state, 'live', 'the echo keeps what the feed reported');
  assert.equal(s.since, 5);
  // A second one is a session that took the running one's place.
  update(s, { type: 'status', connected: true, symbol: 'AAPL' }, 0);
  assert.equal(s.health, null);
  assert.equal(s.since, null);
});

test('a session that ends forgets its feed; unknown events are refused', () => {
  const s = connected();
  update(s, { type: 'health', health: { state: 'down', retry_ms: 1000, since: 3 } }, 0);
  const fx = update(s, { type: 'status', connected: false }, 0);
  assert.equal(fx.shown, 'disconnected');
  assert.deepEqual([s.connected, s.health, s.retryDeadline, s.since], [false, null, null, null]);
  assert.throws(() => update(s, { type: 'bogus' }, 0), /unknown session event/);
});
