// The tape's queue (tick classes, minimum, large prints, cap) and when it takes a frame, driven by
// a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TapeQueue, TapeScheduler } from '../../ui/tape_queue.js';

const OPTIONS = { tape_min: 0, large_print: 10000 };

test('a trade is coloured by its move from the trade received before it, or by its quote side', () => {
  const q = new TapeQueue(200);
  const cases = [
    [{ price: 10, size: 100 }, 'tas-flat'],
    [{ price: 10.5, size: 100 }, 'tas-up'],
    [{ price: 10.5, size: 100 }, 'tas-flat'],
    [{ price: 10.2, size: 100 }, 'tas-down'],
    // The quote side wins over the tick, but the price still moves on.
    [{ price: 10.1, size: 100, quote: 'up' }, 'tas-up'],
    [{ price: 10.3, size: 100 }, 'tas-up'],
    [{ price: 10.3, size: 100, quote: 'bogus' }, 'tas-flat'],
    [{ price: 10.3, size: 10000 }, 'tas-flat tas-large'],
  ];
  for (const [trade] of cases) assert.equal(q.addTrade(trade, OPTIONS), true);
  assert.deepEqual(
    q.take().map((item) => item.cls),
    cases.map(([, cls]) => cls)
  );
});

test('a trade under the minimum is not queued but still sets the next tick', () => {
  const q = new TapeQueue(200);
  const options = { tape_min: 100, large_print: 0 };
  q.addTrade({ price: 10, size: 100 }, options);
  assert.equal(q.addTrade({ price: 11, size: 99 }, options), false);
  assert.equal(q.addTrade({ price: 10.5, size: 'x' }, options), false, 'a size that is no number counts as 0');
  q.addTrade({ price: 10.5, size: 100000 }, options);
  const items = q.take();
  assert.deepEqual(items.map((i) => i.tick), ['tas-flat', 'tas-flat']);
  assert.equal(items[1].cls, 'tas-flat', 'no large prints when large_print is 0');
});

test('the queue keeps at most twice the cap and hands out the newest cap items', () => {
  const q = new TapeQueue(3);
  for (let i = 1; i <= 7; i++) q.addTrade({ price: i, size: 1 }, OPTIONS);
  assert.ok(q.length <= 6);
  q.addGap('gap');
  assert.equal(q.newCount, 7, 'every trade since the last write counts, dropped or not; a gap does not');
  assert.deepEqual(
    q.take().map((i) => (i.gap !== undefined ? i.gap : i.trade.price)),
    [6, 7, 'gap']
  );
  assert.equal(q.length, 0);
  assert.equal(q.newCount, 0);
});

test('a new tape forgets the previous price; clearing keeps it', () => {
  const q = new TapeQueue(10);
  q.addTrade({ price: 10, size: 1 }, OPTIONS);
  q.clear();
  q.addTrade({ price: 11, size: 1 }, OPTIONS);
  assert.equal(q.take()[0].tick, 'tas-up');
  q.restart();
  q.addTrade({ price: 12, size: 1 }, OPTIONS);
  assert.equal(q.take()[0].tick, 'tas-flat');
});

function fakeClock() {
  const clock = {
    t: 0,
    frames: [],
    timers: new Map(),
    nextId: 1,
    now: () => clock.t,
    setTimer(fn, ms) {
      const id = clock.nextId++;
      clock.timers.set(id, { fn, at: clock.t + ms });
      return id;
    },
    clearTimer(id) {
      clock.timers.delete(id);
    },
    requestFrame(fn) {
      clock.frames.push(fn);
    },
    advance(ms) {
      clock.t += ms;
      for (const [id, timer] of [...clock.timers]) {
        if (timer.at <= clock.t) {
          clock.timers.delete(id);
          timer.fn();
        }
      }
    },
    runFrames() {
      const frames = clock.frames;
      clock.frames = [];
      for (const fn of frames) fn();
    },
  };
  return clock;
}

test('the tape takes a frame at once after a quiet spell, else waits out the gap since its last write', () => {
  const clock = fakeClock();
  let writes = 0;
  const s = new TapeScheduler(clock, () => {
    writes++;
    s.wrote();
  }, 150);

  s.request();
  s.request();
  assert.equal(clock.frames.length, 1, 'one frame however many requests');
  clock.runFrames();
  assert.equal(writes, 1);

  clock.advance(50);
  s.request();
  assert.equal(clock.frames.length, 0, 'too soon after the last write');
  assert.equal(clock.timers.size, 1);
  clock.advance(99);
  assert.equal(clock.frames.length, 0);
  clock.advance(1);
  assert.equal(clock.frames.length, 1, 'due 150 ms after the last write');
  s.request();
  assert.equal(clock.frames.length, 1, 'a pending frame covers a new request');
  clock.runFrames();
  assert.equal(writes, 2);
});

test('a write from a ladder update cancels the tape\'s pending timer', () => {
  const clock = fakeClock();
  let frames = 0;
  const s = new TapeScheduler(clock, () => frames++, 150);
  s.wrote();
  clock.advance(10);
  s.request();
  assert.equal(clock.timers.size, 1);
  s.wrote();
  assert.equal(clock.timers.size, 0);
  clock.advance(1000);
  clock.runFrames();
  assert.equal(frames, 0, 'nothing left to write on its own');
  s.request();
  assert.equal(clock.frames.length, 1, 'after a quiet spell the next request is immediate');
});
