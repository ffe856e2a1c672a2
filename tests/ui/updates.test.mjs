// The tape and the ladder across many updates: rows written in place and reused must show exactly
// what a fresh rendering would, and nothing may keep running once everything is shown.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, emit, emitOverFrames, settled, depthUpdate, level, recordScheduling } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const rowsOf = (page, body) =>
  page.evaluate(
    (id) =>
      Array.from(document.getElementById(id).rows).map((tr) => ({
        cls: tr.className,
        cells: Array.from(tr.cells).map((c) => c.textContent),
        cellClasses: Array.from(tr.cells).map((c) => c.className),
      })),
    body
  );

// ---- Tape ----

// Trade i: prices wander up, down and sideways; every seventh has no venue, every eleventh no
// time, so that a reused row must blank what its previous trade had.
function trade(i) {
  return {
    time: i % 11 === 0 ? null : `t${i}`,
    price: 2 + ((i * 7) % 5) * 0.01 - (i % 13 === 0 ? 1.5 : 0),
    size: i,
    exchange: i % 7 === 0 ? null : ['ARCA', 'NSDQ', 'EDGX'][i % 3],
  };
}

// The tape as it must read after trades 1..n: newest first, at most 200, each marked against the
// trade before it.
function expectedTape(n) {
  const rows = [];
  let last = null;
  for (let i = 1; i <= n; i++) {
    const t = trade(i);
    const tick = last === null || t.price === last ? 'tas-flat' : t.price > last ? 'tas-up' : 'tas-down';
    last = t.price;
    const price = t.price >= 1 ? t.price.toFixed(2) : t.price.toFixed(4);
    rows.unshift({
      cls: tick,
      cells: [t.time ?? '', price, String(t.size), t.exchange ?? ''],
      cellClasses: ['', tick, tick, ''],
    });
  }
  return rows.slice(0, 200);
}

// Delivers trades from..to in batches of `batch`, one batch per animation frame.
async function tradesOverFrames(page, from, to, batch) {
  const trades = [];
  for (let i = from; i <= to; i++) trades.push(trade(i));
  await emitOverFrames(page, 'trade-update', trades, batch);
}

test('trades arriving frame after frame reach the tape in order: the newest 200, each with its tick', async (t) => {
  await withPage({}, async (page) => {
    await t.test('150 trades, 7 per frame: the tape grows', async () => {
      await tradesOverFrames(page, 1, 150, 7);
      assert.deepEqual(await rowsOf(page, 'tas-body'), expectedTape(150));
    });
    await t.test('100 more, 3 per frame: the oldest go, reused rows show only their new trade', async () => {
      await tradesOverFrames(page, 151, 250, 3);
      assert.deepEqual(await rowsOf(page, 'tas-body'), expectedTape(250));
    });
    await t.test('a full tape builds no new rows', async () => {
      await page.evaluate(() => {
        for (const tr of document.getElementById('tas-body').rows) tr.__seen = true;
      });
      await tradesOverFrames(page, 251, 337, 29);
      assert.deepEqual(await rowsOf(page, 'tas-body'), expectedTape(337));
      assert.equal(await page.evaluate(() => Array.from(document.getElementById('tas-body').rows).filter((tr) => !tr.__seen).length), 0);
    });
    await t.test('a burst of 450 in one evaluation after frames of single trades', async () => {
      await tradesOverFrames(page, 338, 360, 1);
      await tradesOverFrames(page, 361, 810, 450);
      assert.deepEqual(await rowsOf(page, 'tas-body'), expectedTape(810));
    });
    assert.deepEqual(page.errors, []);
  });
});

// A trade waits for the ladder's next update and goes into the same script turn (so the same
// frame); without one it comes no sooner than 150 ms after the tape's previous write.
test('waiting trades are written with the next ladder update, or a while after the previous write', async () => {
  await withPage({ state: { connected: true, symbol: 'ABAT' } }, async (page) => {
    const seen = await page.evaluate(
      ({ t1, t2, t3, depth }) =>
        new Promise((resolve) => {
          const body = document.getElementById('tas-body');
          const tops = () => Array.from(body.rows).map((tr) => tr.cells[0].textContent);
          const out = {};
          window.__fake.emit('trade-update', t1);
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              out.afterQuiet = tops();
              window.__fake.emit('trade-update', t2);
              out.beforeLadder = tops();
              window.__fake.emit('depth-update', depth);
              out.withLadder = tops();
              const written = performance.now();
              const observer = new MutationObserver(() => {
                observer.disconnect();
                out.waitedMs = performance.now() - written;
                out.later = tops();
                resolve(out);
              });
              observer.observe(body, { childList: true, subtree: true, characterData: true });
              window.__fake.emit('trade-update', t3);
            })
          );
        }),
      {
        t1: trade(1),
        t2: trade(2),
        t3: trade(3),
        depth: depthUpdate({ bids: [level(2.0, [['NSDQ', 100]])], asks: [level(2.01, [['ARCA', 100]])] }),
      }
    );
    assert.ok(seen.waitedMs >= 145, `the tape was written again after ${seen.waitedMs} ms`);
    delete seen.waitedMs;
    assert.deepEqual(seen, {
      afterQuiet: ['t1'],
      beforeLadder: ['t1'],
      withLadder: ['t2', 't1'],
      later: ['t3', 't2', 't1'],
    });
    assert.deepEqual(page.errors, []);
  });
});

// ---- Ladder ----

const VENUES = ['NSDQ', 'ARCA', '', 'EDGX', 'IEX'];

// A book side of `levels` levels from `best` in steps of `step`; level i has venues[i] venues.
function side(best, step, venues) {
  return venues.map((n, i) =>
    level(Math.round((best + step * i) * 100) / 100, Array.from({ length: n }, (_, v) => [VENUES[(i + v) % VENUES.length], 100 * (i + 1) + v]))
  );
}

// The ladder as it must read: a row per venue of the side with more venues (at least one per
// level), the prices in a level's first row, the level's band by its place.
function expectedLadder(bids, asks) {
  const rows = [];
  for (let i = 0; i < Math.max(bids.length, asks.length); i++) {
    const b = bids[i];
    const a = asks[i];
    const bv = b ? b.exchanges : [];
    const av = a ? a.exchanges : [];
    for (let s = 0; s < Math.max(bv.length, av.length, 1); s++) {
      rows.push({
        cls: 'price-color-' + (i % 6),
        cells: [
          bv[s] ? String(bv[s][1]) : '',
          bv[s] ? bv[s][0] || 'L1' : '',
          s === 0 && b ? b.price.toFixed(2) : '',
          '\u2502',
          s === 0 && a ? a.price.toFixed(2) : '',
          av[s] ? av[s][0] || 'L1' : '',
          av[s] ? String(av[s][1]) : '',
        ],
        cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'],
      });
    }
  }
  return rows;
}

test('the ladder shows exactly each update while it grows and shrinks', async (t) => {
  const books = [
    ['10 rows', side(4.0, -0.01, [2, 1, 3, 1, 1, 2]), side(4.01, 0.01, [1, 1, 1, 1, 1, 1, 1, 1, 1, 1])],
    ['3 rows', side(4.02, -0.01, [1]), side(4.03, 0.01, [3, 1])],
    ['10 rows again, other prices and venues', side(3.9, -0.01, [1, 1, 1, 1, 1, 1, 1, 1]), side(3.91, 0.01, [2, 3, 1, 1])],
    ['one side empty', [], side(5.5, 0.01, [1, 2, 1, 1, 1, 1, 1])],
    ['empty', [], []],
    ['12 rows from empty', side(1.5, -0.01, [5, 1, 1, 1, 1, 1, 1, 1]), side(1.51, 0.01, [1])],
  ];
  await withPage({ state: { depth: 50 } }, async (page) => {
    for (const [name, bids, asks] of books) {
      await t.test(name, async () => {
        await emit(page, 'depth-update', depthUpdate({ bids, asks }));
        assert.deepEqual(await rowsOf(page, 'book-body'), expectedLadder(bids, asks));
      });
    }
    assert.deepEqual(page.errors, []);
  });
});

test("a level's band and texts change in its row as the levels move", async () => {
  await withPage({}, async (page) => {
    const first = [level(4.01, [['NSDQ', 100], ['ARCA', 200]]), level(4.0, [['EDGX', 300]])];
    await emit(page, 'depth-update', depthUpdate({ bids: first }));
    await page.evaluate(() => {
      window.__rowsBefore = Array.from(document.getElementById('book-body').rows);
    });
    // A better level arrives on top: the sub-row of 4.01 becomes its first row, 4.00 a sub-row.
    const second = [level(4.02, [['IEX', 50]]), level(4.01, [['NSDQ', 100], ['ARCA', 200]])];
    await emit(page, 'depth-update', depthUpdate({ bids: second }));
    assert.deepEqual(
      (await rowsOf(page, 'book-body')).map((r) => [r.cls, r.cells]),
      [
        ['price-color-0', ['50', 'IEX', '4.02', '\u2502', '', '', '']],
        ['price-color-1', ['100', 'NSDQ', '4.01', '\u2502', '', '', '']],
        ['price-color-1', ['200', 'ARCA', '', '\u2502', '', '', '']],
      ]
    );
    // The same three rows, written in place.
    assert.equal(
      await page.evaluate(() => Array.from(document.getElementById('book-body').rows).every((tr, i) => tr === window.__rowsBefore[i])),
      true
    );
    const bands = await page.evaluate(() =>
      Array.from(document.getElementById('book-body').rows).map((tr) => getComputedStyle(tr.cells[0]).backgroundColor)
    );
    assert.deepEqual(bands, ['rgb(47, 151, 85)', 'rgb(56, 94, 199)', 'rgb(56, 94, 199)']);
  });
});

// ---- Idle ----

test('once everything is shown, the page schedules nothing and runs no animation', async () => {
  await withPage({ state: { connected: true, symbol: 'ABAT' } }, async (page) => {
    await tradesOverFrames(page, 1, 40, 4);
    await emit(page, 'depth-update', depthUpdate({ bids: side(4.0, -0.01, [2, 1]), asks: side(4.01, 0.01, [1]) }));
    await recordScheduling(page);
    await page.waitForTimeout(400);
    const seen = await page.evaluate(() => ({ scheduled: window.__scheduled, animations: document.getAnimations().length }));
    assert.deepEqual(seen, { scheduled: [], animations: 0 });
  });
});
