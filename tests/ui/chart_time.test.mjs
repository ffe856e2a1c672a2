// The chart's time labels without a browser: round local times, never overlapping, whatever
// the zoom, and following the strips they stand on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatClock, placeTimeLabels } from '../../ui/chart_time.js';

// `n` strips of `w` pixels, `ms` apart, the newest at t1 (its right edge at width).
function strips(n, w, ms, t1, width) {
  const out = [];
  for (let i = 0; i < n; i++) out.push({ x: width - (n - i) * w, t: t1 - (n - 1 - i) * ms });
  return out.filter((s) => s.x >= 0);
}

const LABEL = 50;
const GAP = 14;
const T1 = Date.UTC(2027, 0, 4, 15, 30, 0, 0) + 77; // a tick not on a round time

test('labels sit on round local times, spaced by the step the zoom allows', () => {
  for (const [w, ms, step] of [
    [2, 100, 5000], // 2 px a column: 64 px need 3.2 s, so 5 s
    [8, 100, 1000],
    [1, 800, 60000], // zoomed out: 8 columns a pixel
    [1, 100, 10000],
  ]) {
    const width = 1200;
    const labels = placeTimeLabels(strips(4000, w, ms, T1, width), width, LABEL, GAP);
    assert.ok(labels.length >= 3, `${w} px, ${ms} ms: ${labels.length} labels`);
    for (const [i, l] of labels.entries()) {
      assert.equal(l.t % step, 0, `${w} px, ${ms} ms: ${formatClock(l.t)} on a multiple of ${step}`);
      if (i > 0) {
        assert.ok(l.x - labels[i - 1].x >= LABEL + GAP, 'no overlap');
        assert.ok(l.t > labels[i - 1].t);
      }
      assert.ok(l.x >= LABEL / 2 && l.x + LABEL / 2 <= width, 'inside the axis');
    }
  }
});

test('a label stands at the first strip at or past its time, and moves with the strips', () => {
  const width = 800;
  const s = strips(400, 2, 100, T1, width);
  const labels = placeTimeLabels(s, width, LABEL, GAP);
  for (const l of labels) {
    const at = s.findIndex((x) => x.x === l.x);
    assert.ok(s[at].t >= l.t && s[at - 1].t < l.t, formatClock(l.t));
  }
  // One column later, everything one strip to the left.
  const next = placeTimeLabels(strips(400, 2, 100, T1 + 100, width), width, LABEL, GAP);
  const moved = next.filter((l) => labels.some((m) => m.t === l.t));
  assert.ok(moved.length >= labels.length - 1);
  for (const l of moved) assert.equal(l.x, labels.find((m) => m.t === l.t).x - 2);
});

test('uneven columns never make labels overlap, and too little gives none', () => {
  // A session's gap of ten minutes in the middle, then dense ticks.
  const s = strips(300, 2, 100, T1, 600);
  const gap = s.map((x, i) => (i < 150 ? { ...x, t: x.t - 600000 } : x));
  const labels = placeTimeLabels(gap, 600, LABEL, GAP);
  for (let i = 1; i < labels.length; i++) assert.ok(labels[i].x - labels[i - 1].x >= LABEL + GAP);
  assert.deepEqual(placeTimeLabels([{ x: 0, t: T1 }], 600, LABEL, GAP), []);
  assert.deepEqual(placeTimeLabels([{ x: 0, t: T1 }, { x: 2, t: T1 }], 600, LABEL, GAP), []);
});

test('the clock reads local hours, minutes and seconds', () => {
  const d = new Date(2027, 0, 4, 9, 5, 7, 900);
  assert.equal(formatClock(d.getTime()), '09:05:07');
});
