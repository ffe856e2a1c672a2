// The tape's queue (tick classes, minimum, large prints, cap) and when it takes a frame, driven by
// a fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TapeQueue, TapeRing, TapeScheduler, TAPE_ROW_PX, TAPE_GAP_PX } from '../../ui/tape_queue.js';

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

// ---- The written tape as data ----

const trade = (n) => ({ trade: { time: 't' + n } });
const gap = (text) => ({ gap: text });
const label = (item) => (item.gap !== undefined ? item.gap : item.trade.time);
const contents = (ring) => Array.from({ length: ring.length }, (_, i) => label(ring.at(i)));

// A model of the tape's heights: the offset of each item from the top, newest first.
function offsets(labels) {
  const out = [0];
  for (const l of labels) out.push(out[out.length - 1] + (l.startsWith('g') ? TAPE_GAP_PX : TAPE_ROW_PX));
  return out;
}

test('the ring keeps the newest cap items, newest first, across wraps, a shorter and a longer cap', () => {
  const r = new TapeRing(5);
  assert.equal(r.length, 0);
  assert.equal(r.height, 0);
  assert.equal(r.indexAt(100), 0);
  r.push([trade(1), trade(2), trade(3)]);
  assert.deepEqual(contents(r), ['t3', 't2', 't1']);
  r.push([trade(4), gap('g1'), trade(5), trade(6)]);
  assert.deepEqual(contents(r), ['t6', 't5', 'g1', 't4', 't3']);
  r.push([7, 8, 9, 10, 11, 12, 13].map(trade));
  assert.deepEqual(contents(r), ['t13', 't12', 't11', 't10', 't9'], 'more than the cap at once');
  r.setCap(3);
  assert.deepEqual(contents(r), ['t13', 't12', 't11']);
  r.setCap(6);
  r.push([gap('g2'), trade(14), trade(15), trade(16)]);
  assert.deepEqual(contents(r), ['t16', 't15', 't14', 'g2', 't13', 't12']);
  r.clear();
  assert.deepEqual(contents(r), []);
  assert.equal(r.height, 0);
  r.push([trade(17)]);
  assert.deepEqual(contents(r), ['t17']);
  assert.equal(r.height, TAPE_ROW_PX);
});

test('offsets and the item at a height follow the rows above, dividers lower than trades', () => {
  const r = new TapeRing(8);
  // Wrapped twice, with dividers, so that stored positions start far from 0.
  for (let n = 1; n <= 13; n++) r.push(n % 4 === 0 ? [gap('g' + n)] : [trade(n)]);
  const labels = contents(r);
  assert.deepEqual(labels, ['t13', 'g12', 't11', 't10', 't9', 'g8', 't7', 't6']);
  const model = offsets(labels);
  for (let i = 0; i <= labels.length; i++) assert.equal(r.offsetOf(i), model[i], 'offset of ' + i);
  assert.equal(r.height, model[labels.length]);
  const cases = [
    // [height, index]
    [-5, 0],
    [0, 0],
    [TAPE_ROW_PX - 0.5, 0],
    [TAPE_ROW_PX, 1],
    [TAPE_ROW_PX + TAPE_GAP_PX - 1, 1],
    [TAPE_ROW_PX + TAPE_GAP_PX, 2],
    [model[6], 6],
    [model[8] - 1, 7],
    [model[8], 7],
    [1e9, 7],
  ];
  for (const [y, index] of cases) assert.equal(r.indexAt(y), index, 'at ' + y);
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
