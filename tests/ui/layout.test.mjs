// Layout in the window: the tape's fixed width, the fixed ladder header and the sticky tape header.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, settled, depthUpdate, level } from './harness.mjs';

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
      window.__fake.emit('luld-update', { symbol: 'ABAT', limit_up: 110, limit_down: 90, indicator: null });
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
