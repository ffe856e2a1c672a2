// Layout in the window: the tape's fixed width, the fixed ladder header and the sticky tape header.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, settled, emit, text, depthUpdate, level } from './harness.mjs';

const withPage = pageFixture(nodeTest);

function fullBook() {
  const bids = [];
  const asks = [];
  for (let i = 0; i < 50; i++) {
    bids.push(level(100 - i * 0.01, [['NSDQ', 100], ['ARCA', 200]]));
    asks.push(level(100.01 + i * 0.01, [['EDGX', 300]]));
  }
  return depthUpdate({ bids, asks, best_bid: 100, best_ask: 100.01, spread: 0.01 });
}

const rect = (page, sel) => page.evaluate((s) => document.querySelector(s).getBoundingClientRect().toJSON(), sel);

test('at the minimum window size the tape keeps 240 px and the ladder side takes the rest', async () => {
  await withPage({ viewport: { width: 500, height: 300 } }, async (page) => {
    const tas = await rect(page, '#tas-panel');
    const book = await rect(page, '#book-side');
    assert.equal(tas.width, 240);
    assert.equal(tas.right, 500);
    assert.equal(book.left, 0);
    assert.equal(book.width, 260);
    // The page itself never scrolls: the footer sits at the bottom of the window.
    const footer = await rect(page, '#footer');
    assert.equal(footer.bottom, 300);
  });
});

test('a long status text stays on one line, cut with an ellipsis', async (t) => {
  for (const width of [760, 500]) {
    await t.test(`${width} px`, async () => {
      await withPage({ viewport: { width, height: 300 }, replies: { connect: { error: 'x'.repeat(300) } } }, async (page) => {
        await page.fill('#symbol-input', 'abat');
        await page.press('#symbol-input', 'Enter');
        await settled(page);
        const st = await page.evaluate(() => {
          const el = document.getElementById('status-text');
          const cs = getComputedStyle(el);
          return {
            height: el.getBoundingClientRect().height,
            toolbarHeight: document.getElementById('toolbar').getBoundingClientRect().height,
            cut: el.scrollWidth > el.clientWidth,
            overflow: cs.textOverflow,
          };
        });
        assert.equal(st.cut, true);
        assert.equal(st.overflow, 'ellipsis');
        assert.ok(st.height < 20, `status text height ${st.height}`);
        assert.ok(st.toolbarHeight < 45, `toolbar height ${st.toolbarHeight}`);
      });
    });
  }
});

test('the ladder scrolls under a fixed header, top of book and LULD bar', async () => {
  await withPage({ viewport: { width: 760, height: 450 } }, async (page) => {
    await page.evaluate((p) => {
      window.__fake.emit('luld-update', { symbol: '', limit_up: 110, limit_down: 90, indicator: null });
      window.__fake.emit('depth-update', p);
    }, fullBook());
    await settled(page);
    const before = await Promise.all(['#book-fixed-table', '#tob-area', '#luld-bar'].map((s) => rect(page, s)));
    const firstRowBefore = await rect(page, '#book-body tr');
    const scrolled = await page.evaluate(() => {
      const c = document.getElementById('book-container');
      c.scrollTop = 400;
      return c.scrollTop;
    });
    await settled(page);
    assert.ok(scrolled > 0, 'the ladder is taller than its container');
    const after = await Promise.all(['#book-fixed-table', '#tob-area', '#luld-bar'].map((s) => rect(page, s)));
    assert.deepEqual(after, before);
    const firstRowAfter = await rect(page, '#book-body tr');
    assert.equal(firstRowAfter.top, firstRowBefore.top - scrolled);
    // The ladder starts right under the LULD bar.
    assert.equal(Math.round(firstRowBefore.top), Math.round(before[2].bottom));
  });
});

test('the tape header row stays visible while the tape scrolls', async () => {
  await withPage({ viewport: { width: 500, height: 300 } }, async (page) => {
    await page.evaluate(() => {
      for (let i = 0; i < 200; i++) window.__fake.emit('trade-update', { time: 't' + i, price: 1 + (i % 2), size: i, exchange: 'X' });
    });
    await settled(page);
    const top = (await rect(page, '#tas-scroll')).top;
    const scrolled = await page.evaluate(() => {
      const s = document.getElementById('tas-scroll');
      s.scrollTop = 500;
      return s.scrollTop;
    });
    await settled(page);
    assert.ok(scrolled > 0);
    const header = await rect(page, '#tas-table th');
    assert.equal(header.top, top);
    // Drawn above the rows: the element at the header's spot is the header cell.
    const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).tagName, [header.left + 5, header.top + 5]);
    assert.equal(hit, 'TH');
  });
});

test('the tape lines its cells up under the header, one row height each, the 200th reachable', async () => {
  await withPage({ viewport: { width: 760, height: 300 } }, async (page) => {
    await page.evaluate(() => {
      for (let i = 0; i < 250; i++) window.__fake.emit('trade-update', { time: 't' + i, price: 1 + (i % 3), size: i, exchange: 'X' });
      window.__fake.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
      window.__fake.emit('feed-health', { state: 'live', rate: 0, age_ms: 0, gaps: 0, missed: 0, reconnects: 0, transport: 'ws', since: 1, retry_ms: null });
      window.__fake.emit('feed-health', { state: 'live', rate: 0, age_ms: 0, gaps: 0, missed: 0, reconnects: 1, transport: 'ws', since: 2, retry_ms: null });
    });
    await settled(page);
    const geometry = await page.evaluate(() => {
      const edges = (el) => {
        const r = el.getBoundingClientRect();
        return [r.left, r.right];
      };
      const heads = Array.from(document.querySelectorAll('#tas-table th')).map(edges);
      const body = document.getElementById('tas-body');
      const rows = Array.from(body.rows);
      const s = document.getElementById('tas-scroll');
      s.scrollTop = s.scrollHeight;
      const last = rows[rows.length - 1].getBoundingClientRect();
      const view = s.getBoundingClientRect();
      return {
        heads,
        cells: rows.filter((r) => r.cells.length === 4).slice(0, 3).map((r) => Array.from(r.cells).map(edges)),
        gap: rows[0].className === 'tas-gap' ? edges(rows[0].cells[0]) : null,
        count: rows.length,
        tops: rows.slice(0, 4).map((r) => r.getBoundingClientRect().top),
        lastInView: last.top >= view.top && last.bottom <= view.bottom + 0.5,
        lastText: rows[rows.length - 1].cells[0].textContent,
      };
    });
    for (const cells of geometry.cells) assert.deepEqual(cells, geometry.heads);
    // The divider spans the four columns.
    assert.ok(geometry.gap !== null);
    assert.ok(Math.abs(geometry.gap[0] - geometry.heads[0][0]) < 0.5 && Math.abs(geometry.gap[1] - geometry.heads[3][1]) < 0.5, String(geometry.gap));
    assert.equal(geometry.count, 200);
    // Rows follow one another without gaps or overlaps: each starts where the one above ends.
    const heights = geometry.tops.slice(1).map((t, i) => t - geometry.tops[i]);
    assert.ok(heights.every((h) => h >= 15 && h <= 20), String(heights));
    assert.ok(geometry.lastInView);
    assert.equal(geometry.lastText, 't51');
  });
});

// Cells whose text does not fit: [text, clientWidth, scrollWidth] for each.
const overflowing = (page, sel) =>
  page.evaluate(
    (s) =>
      Array.from(document.querySelectorAll(s))
        .filter((c) => c.scrollWidth > c.clientWidth)
        .map((c) => [c.textContent, c.clientWidth, c.scrollWidth]),
    sel
  );

// The longest texts of a trade: the relay's time of day with milliseconds, a price of seven
// characters (four digits before the point) and one below $1 (four decimals), a size of six
// digits and the longest venue codes (five letters). The font is monospaced: the digits chosen
// do not matter, only the lengths.
const LONGEST_TRADES = [
  { time: '09:30:05.123', price: 1248.76, size: 999999, exchange: 'EDGEA' },
  { time: '23:59:59.999', price: 0.0183, size: 100000, exchange: 'PEARL' },
  { time: '15:59:59.000', price: 9999.99, size: 250000, exchange: 'MEMX' },
];

test('every tape cell shows its whole text, the longest trade texts included', async (t) => {
  for (const width of [500, 760]) {
    await t.test(`${width} px`, async () => {
      await withPage({ viewport: { width, height: 300 } }, async (page) => {
        await page.evaluate((trades) => {
          for (const tr of trades) window.__fake.emit('trade-update', tr);
        }, LONGEST_TRADES);
        await settled(page);
        const rows = await page.evaluate(() =>
          Array.from(document.querySelectorAll('#tas-body tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent))
        );
        // Flat, up and down rows, newest first, with the texts as the relay sent them.
        assert.deepEqual(rows[2], ['09:30:05.123', '1248.76', '999999', 'EDGEA']);
        assert.deepEqual(rows[1], ['23:59:59.999', '0.0183', '100000', 'PEARL']);
        assert.equal((await rect(page, '#tas-panel')).width, 240);
        assert.deepEqual(await overflowing(page, '#tas-body td'), []);
      });
    });
  }
});

function priceBook(bidPrice, askPrice) {
  return depthUpdate({
    bids: [level(bidPrice, [['EDGEA', 26000], ['', 100]]), level(bidPrice - 0.01, [['NSDQ', 300]])],
    asks: [level(askPrice, [['PEARL', 26000]]), level(askPrice + 0.01, [['ARCA', 400]])],
    best_bid: bidPrice,
    best_ask: askPrice,
    spread: askPrice - bidPrice,
  });
}

test('no ladder price is cut, down to the minimum window width', async (t) => {
  const cases = [
    ['$1,248.76', 1248.75, 1248.76],
    ['$0.0183', 0.0182, 0.0183],
    ['five digits', 12345.67, 12345.68],
  ];
  for (const width of [500, 600, 700]) {
    for (const [name, bid, ask] of cases) {
      await t.test(`${width} px, ${name}`, async () => {
        await withPage({ viewport: { width, height: 300 } }, async (page) => {
          await page.evaluate((p) => window.__fake.emit('depth-update', p), priceBook(bid, ask));
          await settled(page);
          const prices = await page.evaluate(() =>
            Array.from(document.querySelectorAll('#book-body td.bid-price, #book-body td.ask-price'))
              .map((c) => c.textContent)
              .filter((s) => s)
          );
          assert.equal(prices.length, 4);
          assert.deepEqual(await overflowing(page, '#book-body td.bid-price, #book-body td.ask-price'), []);
          // The header's columns stay over the ladder's.
          const widths = await page.evaluate(() => [
            Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => Math.round(c.getBoundingClientRect().width)),
            Array.from(document.querySelector('#book-body tr').cells).map((c) => Math.round(c.getBoundingClientRect().width)),
          ]);
          assert.deepEqual(widths[0], widths[1]);
        });
      });
    }
  }
});

test('at the usual width the ladder keeps its column proportions', async () => {
  await withPage({ viewport: { width: 760, height: 450 } }, async (page) => {
    await page.evaluate((p) => window.__fake.emit('depth-update', p), priceBook(1248.75, 1248.76));
    await settled(page);
    const widths = await page.evaluate(() =>
      Array.from(document.querySelector('#book-body tr').cells).map((c) => c.getBoundingClientRect().width)
    );
    const table = widths.reduce((a, b) => a + b, 0);
    const shares = [18, 13, 14, 2, 14, 13, 18].map((p) => (p / 92) * table);
    widths.forEach((w, i) => assert.ok(Math.abs(w - shares[i]) < 0.5, `column ${i + 1}: ${w} px, expected ${shares[i]}`));
  });
});

test('every toolbar control lies inside the window and takes clicks, from 500 px up', async (t) => {
  const controls = [
    'symbol-input',
    'connect-btn',
    'status-dot',
    'depth-slider',
    'depth-value',
    'stats-checkbox',
    'flow-checkbox',
    'aot-checkbox',
    'luld-checkbox',
    'luld-dot',
    'settings-btn',
  ];
  for (const width of [500, 540, 560, 620]) {
    for (const connected of [false, true]) {
      await t.test(`${width} px, ${connected ? 'connected' : 'disconnected'}`, async () => {
        await withPage({ viewport: { width, height: 300 } }, async (page) => {
          // "Disconnect" is the button's longest text.
          if (connected) await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 });
          const boxes = await page.evaluate((ids) => {
            return ids.map((id) => {
              const el = document.getElementById(id);
              const r = el.getBoundingClientRect();
              const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              return {
                id,
                left: r.left,
                right: r.right,
                top: r.top,
                bottom: r.bottom,
                width: r.width,
                hit: hit === el || (hit !== null && hit.tagName === 'LABEL' && hit.contains(el)),
              };
            });
          }, controls);
          for (const b of boxes) {
            assert.ok(b.width > 0, `${b.id} has no width`);
            assert.ok(b.left >= 0 && b.right <= width && b.top >= 0 && b.bottom <= 300, `${b.id} outside: ${JSON.stringify(b)}`);
            assert.ok(b.hit, `${b.id} is covered at its centre`);
          }
          assert.equal(await text(page, 'connect-btn'), connected ? 'Disconnect' : 'Connect');
          // The toolbar stays one line.
          assert.ok((await rect(page, '#toolbar')).height < 45);
        });
      });
    }
  }
});
