// The chart pane in the browser: its history and columns drawn incrementally give the image a
// full redraw gives, and a cell moves left by one strip per new column.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, settled, calls } from './harness.mjs';
import { pack } from './chart_pack.mjs';

const withPage = pageFixture(nodeTest);

const BASE = 500;
// One column in the back end's shape: five bid levels from 500 down and five ask levels from 501
// up, sizes 20..100 (so the cutoff is 100), plus `extra` ask cells and `prints`.
function plainColumns(t0, n, { extraAt = -1, extra = [], prints = [] } = {}) {
  const p = { symbol: 'ABAT', tick: 0.01, base: BASE, t0, time: [], flags: [], best_bid: [], best_ask: [], counts: [], cells: [] };
  for (let i = 0; i < n; i++) {
    p.time.push(i === 0 ? 0 : 100);
    p.flags.push(i === 7 ? 1 : 0);
    p.best_bid.push(i % 9 === 4 ? 1 : 0);
    p.best_ask.push(1 + (i % 5 === 0 ? 1 : 0));
    const asks = [];
    for (let k = 0; k < 5; k++) asks.push(1 + k, 20 * (k + 1));
    if (i === extraAt) asks.push(...extra);
    const pr = prints[i % Math.max(1, prints.length)] || [];
    p.counts.push(5, asks.length / 2, 0, pr.length / 2, 0);
    for (let k = 0; k < 5; k++) p.cells.push(-k, 20 * (k + 1));
    p.cells.push(...asks, ...pr);
  }
  return p;
}

const columns = (...a) => pack(plainColumns(...a));

// Splits plain columns into n one-column payloads.
function single(p) {
  const out = [];
  let at = 0;
  let t = p.t0;
  for (let i = 0; i < p.time.length; i++) {
    t += p.time[i];
    const counts = p.counts.slice(5 * i, 5 * i + 5);
    const n = 2 * counts.reduce((a, b) => a + b, 0);
    out.push(pack({ ...p, t0: t, time: [0], flags: [p.flags[i]], best_bid: [p.best_bid[i]], best_ask: [p.best_ask[i]], counts, cells: p.cells.slice(at, at + n) }));
    at += n;
  }
  return out;
}

const pixels = (page) =>
  page.evaluate(() => {
    const c = document.getElementById('chart-canvas');
    return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);
  });

test('columns drawn one by one give the image of a full redraw', async () => {
  const history = columns(1_000_000, 60, { prints: [[1, 800], [0, 3000], [2, 50]] });
  await withPage({ display: { chart: true }, replies: { get_chart_history: { value: history } } }, async (page) => {
    await settled(page);
    assert.equal((await calls(page, 'get_chart_history')).length, 1);
    const more = single(plainColumns(1_006_000, 40, { prints: [[1, 400], [], [0, 12000]] }));
    for (const c of more) await page.evaluate((p) => window.__fake.emit('chart-column', p), c);
    const incremental = await pixels(page);
    await page.evaluate(() => import('/chart.js').then((m) => m.redrawNow()));
    const full = await pixels(page);
    // Equal, up to a rounding of 1 in a channel where blended circles overlap (browsers'
    // rasterisers may round those differently from one pass to the next).
    const cw = await page.evaluate(() => document.getElementById('chart-canvas').width);
    let differing = 0;
    let worst = 0;
    for (let i = 0; i < full.length; i++) {
      if (Math.floor(i / 4) % cw >= cw - 12) continue; // the margin under the axis is never shown
      const d = Math.abs(full[i] - incremental[i]);
      if (d > 0) differing++;
      worst = Math.max(worst, d);
    }
    assert.ok(worst <= 1, 'largest difference ' + worst);
    assert.ok(differing < full.length / 1000, differing + ' values differ');
    // Something was drawn: not all background.
    assert.ok(new Set(full).size > 10);
    assert.deepEqual(page.errors, []);
  });
});

test('a known cell moves left by one strip width per column', async () => {
  // One ask cell at tick 512 in column 50, at the cutoff: the top-most row of full ask colour.
  const history = columns(1_000_000, 60, { extraAt: 50, extra: [12, 100] });
  await withPage({ display: { chart: true }, replies: { get_chart_history: { value: history } } }, async (page) => {
    await settled(page);
    const cellX = () =>
      page.evaluate(() => {
        const c = document.getElementById('chart-canvas');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let y = 0; y < c.height; y++) {
          const xs = [];
          for (let x = 0; x < c.width; x++) {
            const i = 4 * (y * c.width + x);
            if (d[i] === 235 && d[i + 1] === 80 && d[i + 2] === 80) xs.push(x);
          }
          if (xs.length > 0) return xs;
        }
        return null;
      });
    let xs = await cellX();
    assert.ok(xs !== null && xs.length === 2, 'one strip of two pixels: ' + JSON.stringify(xs));
    const width = await page.evaluate(() => document.getElementById('chart-canvas').width);
    assert.equal(xs[1], width - 12 - 1 - 2 * 9, 'ten columns from the newest');
    for (const c of single(plainColumns(1_006_000, 5))) {
      await page.evaluate((p) => window.__fake.emit('chart-column', p), c);
      const next = await cellX();
      assert.deepEqual(next, [xs[0] - 2, xs[1] - 2]);
      xs = next;
    }
  });
});

test('the checkbox shows the pane, asks for the history and tells the back end', async () => {
  await withPage({ replies: { get_chart_history: { value: columns(1_000_000, 3) } } }, async (page) => {
    assert.equal(await page.evaluate(() => document.getElementById('chart-pane').classList.contains('hidden')), true);
    await page.click('#chart-checkbox');
    await settled(page);
    assert.deepEqual((await calls(page, 'set_chart')).map((c) => c.args), [{ on: true }]);
    assert.equal((await calls(page, 'get_chart_history')).length, 1);
    const box = await page.evaluate(() => document.getElementById('chart-canvas').getBoundingClientRect().height);
    assert.ok(box >= 100, 'the chart has room at 760x450: ' + box);
    const ladder = await page.evaluate(() => document.getElementById('book-container').getBoundingClientRect().height);
    assert.ok(ladder >= 60, 'the ladder keeps room: ' + ladder);
    await page.click('#chart-checkbox');
    assert.deepEqual((await calls(page, 'set_chart')).map((c) => c.args), [{ on: true }, { on: false }]);
    assert.equal(await page.evaluate(() => document.getElementById('chart-pane').classList.contains('hidden')), true);
  });
});

test('alert levels of the symbol shown are lines on the rows of their prices', async () => {
  const alert = (id, when, price, extra = {}) => ({ id, symbol: 'ABAT', when, op: '>=', price, size: null, percent: null, repeat: false, enabled: true, ...extra });
  const saved = [
    alert('a', 'ask', 5.03),
    alert('b', 'last', 5.05),
    alert('off', 'bid', 5.01, { enabled: false }),
    alert('other', 'bid', 5.02, { symbol: 'ZZZZ' }),
    alert('print', 'print', null, { op: null, size: 5000 }),
  ];
  const replies = {
    get_chart_history: { value: columns(1_000_000, 60) },
    get_alerts: { value: { alerts: saved, problem: null } },
  };
  await withPage({ display: { chart: true }, replies, state: { symbol: 'ABAT', connected: true } }, async (page) => {
    await settled(page);
    const lines = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#chart-levels .chart-level'))
          .filter((l) => !l.hidden)
          .map((l) => ({ top: parseInt(l.style.top, 10), title: l.title }))
      );
    const shown = await lines();
    assert.deepEqual(shown.map((l) => l.title), ['Alert at 5.03', 'Alert at 5.05']);
    // Two ticks apart at 4 px a tick, the higher price above.
    assert.equal(shown[0].top - shown[1].top, 8);
    // The 5.03 line crosses the newest strip where the ask at 5.03 is painted, not the background.
    const [onRow, background] = await page.evaluate((y) => {
      const c = document.getElementById('chart-canvas');
      const x = c.width - 12 - 1;
      const at = (yy) => Array.from(c.getContext('2d').getImageData(x, yy, 1, 1).data);
      return [at(y), at(1)];
    }, shown[0].top);
    assert.notDeepEqual(onRow, background);
    // Another symbol's session: none of these levels.
    await page.evaluate(() => window.__fake.emit('connection-status', { connected: true, symbol: 'ZZZZ' }));
    await settled(page);
    assert.deepEqual((await lines()).map((l) => l.title), ['Alert at 5.02']);
    assert.deepEqual(page.errors, []);
  });
});

test('the time axis shows round local times that never overlap and follow new columns, zoom and pan', async () => {
  // 100 ms columns from a round minute: 2 px each at the start, so a label every 5 s.
  const t0 = Date.UTC(2027, 0, 4, 15, 30, 0);
  const history = columns(t0, 1200);
  await withPage({ display: { chart: true }, replies: { get_chart_history: { value: history } } }, async (page) => {
    await settled(page);
    const labels = () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll('#chart-times .chart-time')).map((e) => {
          const r = e.getBoundingClientRect();
          return { text: e.textContent, left: r.left, right: r.right };
        })
      );
    const seconds = (text) => text.split(':').reduce((a, b) => 60 * a + Number(b), 0);
    const check = async (step) => {
      const shown = await labels();
      const heatmap = await page.evaluate(() => document.getElementById('chart-canvas').getBoundingClientRect());
      assert.ok(shown.length >= 4, JSON.stringify(shown));
      for (const [i, l] of shown.entries()) {
        assert.match(l.text, /^\d\d:\d\d:\d\d$/);
        assert.equal(seconds(l.text) % step, 0, l.text + ' on a multiple of ' + step + ' s');
        assert.ok(l.left >= heatmap.left && l.right <= heatmap.right - 12, 'under the heatmap');
        if (i > 0) {
          assert.ok(l.left >= shown[i - 1].right, 'no overlap: ' + JSON.stringify(shown));
          assert.equal(seconds(l.text) - seconds(shown[i - 1].text), step);
        }
      }
      return shown;
    };
    const before = await check(5);
    // The newest label is the last round 5 s before the newest column, in the page's local time.
    const newest = await page.evaluate((t) => {
      const d = new Date(t - (t % 5000));
      return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    }, t0 + 1199 * 100);
    assert.equal(before[before.length - 1].text, newest);

    // A new column: the same labels, one strip (2 px) to the left.
    await page.evaluate((p) => window.__fake.emit('chart-column', p), single(plainColumns(t0 + 120000, 1))[0]);
    const after = await labels();
    const kept = after.filter((l) => before.some((b) => b.text === l.text));
    assert.ok(kept.length >= before.length - 1);
    for (const l of kept) assert.equal(l.left, before.find((b) => b.text === l.text).left - 2);

    // Zoomed out to 1 px a column: a label every 10 s.
    const box = await page.evaluate(() => {
      const r = document.getElementById('chart-canvas').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel(0, 100);
    await page.evaluate(() => import('/chart.js').then((m) => m.redrawNow()));
    await check(10);

    // Dragged right by 200 px: 20 s older at the right edge.
    const newestBefore = seconds((await labels()).at(-1).text);
    await page.mouse.down();
    await page.mouse.move(box.x + 100, box.y, { steps: 4 });
    await page.mouse.move(box.x + 200, box.y, { steps: 4 });
    await page.mouse.up();
    await page.evaluate(() => import('/chart.js').then((m) => m.redrawNow()));
    const panned = await check(10);
    assert.equal(seconds(panned.at(-1).text), newestBefore - 20);
    assert.deepEqual(page.errors, []);
  });
});

test('dragging leaves the live edge; Live and a double-click follow it again', async () => {
  const t0 = Date.UTC(2027, 0, 4, 15, 30, 0);
  await withPage({ display: { chart: true }, replies: { get_chart_history: { value: columns(t0, 1200) } } }, async (page) => {
    await settled(page);
    const live = () => page.evaluate(() => document.getElementById('chart-live').classList.contains('live'));
    const newestLabel = () => page.evaluate(() => Array.from(document.querySelectorAll('#chart-times .chart-time')).at(-1).textContent);
    const redraw = () => page.evaluate(() => import('/chart.js').then((m) => m.redrawNow()));
    const box = await page.evaluate(() => {
      const r = document.getElementById('chart-canvas').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    const drag = async () => {
      await page.mouse.move(box.x, box.y);
      await page.mouse.down();
      await page.mouse.move(box.x + 120, box.y, { steps: 4 });
      await page.mouse.up();
      await redraw();
    };
    assert.equal(await live(), true);
    const atEdge = await newestLabel();
    // A click without moving pans nothing.
    await page.mouse.click(box.x, box.y);
    assert.equal(await live(), true);
    await drag();
    assert.equal(await live(), false);
    const panned = await newestLabel();
    assert.notEqual(panned, atEdge);
    // Columns keep coming; the panned view stays where it is.
    for (const c of single(plainColumns(t0 + 120000, 60))) await page.evaluate((p) => window.__fake.emit('chart-column', p), c);
    await redraw();
    assert.equal(await newestLabel(), panned);

    await page.click('#chart-live');
    await redraw();
    assert.equal(await live(), true);
    const followed = await newestLabel();
    assert.ok(followed > atEdge, followed + ' after ' + atEdge);

    await drag();
    assert.equal(await live(), false);
    await page.mouse.dblclick(box.x, box.y);
    await redraw();
    assert.equal(await live(), true);
    assert.equal(await newestLabel(), followed);
    assert.deepEqual(page.errors, []);
  });
});
