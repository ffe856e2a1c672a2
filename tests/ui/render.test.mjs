// Rendering of the back end's events: ladder, top of book, statistics, tape, company line, LULD.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, emit, settled, text, className, depthUpdate, level } from './harness.mjs';

const withPage = pageFixture(nodeTest);

// Cell texts and row classes of the ladder body.
async function ladder(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#book-body tr')).map((tr) => ({
      cls: tr.className,
      cells: Array.from(tr.cells).map((c) => c.textContent),
      cellClasses: Array.from(tr.cells).map((c) => c.className),
    }))
  );
}

async function tape(page) {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll('#tas-body tr')).map((tr) => ({
      cls: tr.className,
      cells: Array.from(tr.cells).map((c) => c.textContent),
      cellClasses: Array.from(tr.cells).map((c) => c.className),
    }))
  );
}

function trade(i, price, over = {}) {
  return { time: `t${i}`, price, size: i, exchange: 'ARCA', ...over };
}

test('prices and volumes are formatted by their magnitude', async (t) => {
  await withPage({}, async (page) => {
    // Prices reach the page through the top of book; volumes through the Vol statistic.
    const prices = [
      [0.5, '0.5000'],
      [12.3, '12.30'],
      [1, '1.00'],
      [0.99999, '1.0000'],
      [0.12345, '0.1235'],
      [1234.567, '1234.567'],
      [5.125, '5.125'],
      [5.1299, '5.1299'],
    ];
    for (const [p, want] of prices) {
      await t.test(`price ${p}`, async () => {
        await emit(page, 'depth-update', depthUpdate({ best_bid: p, best_ask: p }));
        assert.equal(await text(page, 'tob-bid'), want);
        assert.equal(await text(page, 'tob-ask'), want);
      });
    }
    const volumes = [
      [1234567, '1.2M'],
      [1000000, '1.0M'],
      [1500, '2K'],
      [1000, '1K'],
      [999999, '1000K'],
      [999, '999'],
      [0.4, '0'],
    ];
    for (const [v, want] of volumes) {
      await t.test(`volume ${v}`, async () => {
        await emit(page, 'depth-update', depthUpdate({ total_volume: v }));
        assert.equal(await text(page, 'stat-vol'), want);
      });
    }
  });
});

test('a sub-cent price keeps its digits wherever the page shows a price', async () => {
  await withPage({}, async (page) => {
    // A bid of 5.125 and an ask of 5.1299 rounded to cents would read as a locked market.
    await emit(page, 'depth-update', depthUpdate({
      bids: [level(5.125, [['ARCA', 100]])],
      asks: [level(5.1299, [['EDGX', 200]])],
      best_bid: 5.125,
      best_ask: 5.1299,
      spread: 0.0049,
      vwap: 5.12346,
      total_volume: 5000,
    }));
    await emit(page, 'trade-update', { time: 't1', price: 5.125, size: 300, exchange: 'IEX' });
    await emit(page, 'luld-update', { symbol: '', limit_up: 5.3815, limit_down: 4.8691, indicator: null });
    await settled(page);
    const row = await page.evaluate(() => Array.from(document.querySelector('#book-body tr').cells).map((c) => c.textContent));
    assert.deepEqual(row, ['100', 'ARCA', '5.125', '\u2502', '5.1299', 'EDGX', '200']);
    assert.equal(await text(page, 'tob-bid'), '5.125');
    assert.equal(await text(page, 'tob-ask'), '5.1299');
    assert.equal(await text(page, 'spread-display'), 'Spread: $0.0049');
    assert.equal(await text(page, 'stat-vwap'), '5.1235');
    assert.equal(await text(page, 'luld-up'), '5.3815');
    assert.equal(await text(page, 'luld-down'), '4.8691');
    const trade = await page.evaluate(() => document.querySelector('#tas-body tr').cells[1].textContent);
    assert.equal(trade, '5.125');
    assert.deepEqual(page.errors, []);
  });
});

test('top of book, spread and update count follow each depth update', async () => {
  await withPage({}, async (page) => {
    await emit(page, 'depth-update', depthUpdate({ best_bid: 4.01, best_ask: 4.02, spread: 0.01, update_count: 77 }));
    assert.equal(await text(page, 'tob-bid'), '4.01');
    assert.equal(await text(page, 'tob-ask'), '4.02');
    assert.equal(await text(page, 'tob-spread'), '0.0100');
    assert.equal(await text(page, 'spread-display'), 'Spread: $0.0100');
    assert.equal(await text(page, 'update-count'), 'Updates: 77');

    await emit(page, 'depth-update', depthUpdate({ best_bid: 4.01, spread: 1.5, update_count: 78 }));
    assert.equal(await text(page, 'tob-ask'), '--');
    assert.equal(await text(page, 'spread-display'), 'Spread: $1.50');

    // An empty side: no best price, no spread.
    await emit(page, 'depth-update', depthUpdate({ update_count: 79 }));
    assert.equal(await text(page, 'tob-bid'), '--');
    assert.equal(await text(page, 'tob-spread'), '--');
    assert.equal(await text(page, 'spread-display'), 'Spread: --');
    assert.equal(await text(page, 'update-count'), 'Updates: 79');
    assert.deepEqual(page.errors, []);
  });
});

test('the ladder shows one row per venue, prices only in the first, empty side cells blank', async () => {
  await withPage({}, async (page) => {
    const bids = [
      level(4.01, [
        ['NSDQ', 100],
        ['', 200],
        ['ARCA', 300],
      ]),
      level(4.0, [['EDGX', 50]]),
    ];
    const asks = [level(4.02, [['', 700]])];
    await emit(page, 'depth-update', depthUpdate({ bids, asks }));
    const rows = await ladder(page);
    assert.deepEqual(
      rows.map((r) => [r.cls, r.cells]),
      [
        ['price-color-0', ['100', 'NSDQ', '4.01', '\u2502', '4.02', 'L1', '700']],
        ['price-color-0', ['200', 'L1', '', '\u2502', '', '', '']],
        ['price-color-0', ['300', 'ARCA', '', '\u2502', '', '', '']],
        ['price-color-1', ['50', 'EDGX', '4.00', '\u2502', '', '', '']],
      ]
    );
    assert.deepEqual(rows[0].cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
  });
});

test('a level without venues still gets one row with its price', async () => {
  await withPage({}, async (page) => {
    await emit(page, 'depth-update', depthUpdate({ bids: [], asks: [level(0.5, [])] }));
    const rows = await ladder(page);
    assert.deepEqual(rows.map((r) => r.cells), [['', '', '', '\u2502', '0.5000', '', '']]);
  });
});

test('level colours repeat every six levels, and an update replaces the whole ladder', async () => {
  await withPage({}, async (page) => {
    const bids = [];
    for (let i = 0; i < 8; i++) bids.push(level(10 - i, [['NSDQ', 100 + i]]));
    await emit(page, 'depth-update', depthUpdate({ bids }));
    let rows = await ladder(page);
    assert.deepEqual(
      rows.map((r) => r.cls),
      ['price-color-0', 'price-color-1', 'price-color-2', 'price-color-3', 'price-color-4', 'price-color-5', 'price-color-0', 'price-color-1']
    );
    // The seventh level has the first level's background.
    const bg = await page.evaluate(() => {
      const rows = document.querySelectorAll('#book-body tr');
      return [0, 1, 6].map((i) => getComputedStyle(rows[i].cells[0]).backgroundColor);
    });
    assert.equal(bg[0], 'rgb(47, 151, 85)');
    assert.equal(bg[1], 'rgb(56, 94, 199)');
    assert.equal(bg[2], bg[0]);

    await emit(page, 'depth-update', depthUpdate({ asks: [level(11, [['ARCA', 1]])] }));
    rows = await ladder(page);
    assert.deepEqual(rows.map((r) => r.cells), [['', '', '', '\u2502', '11.00', 'ARCA', '1']]);
  });
});

test('a ladder update swaps the body content in one replacement', async () => {
  await withPage({}, async (page) => {
    const bids = [];
    for (let i = 0; i < 20; i++) bids.push(level(10 - i * 0.01, [['NSDQ', 1], ['ARCA', 2]]));
    const mutations = await page.evaluate((payload) => {
      const body = document.getElementById('book-body');
      const seen = [];
      const obs = new MutationObserver((records) => seen.push(...records));
      obs.observe(body, { childList: true, subtree: true, characterData: true });
      window.__fake.emit('depth-update', payload);
      seen.push(...obs.takeRecords());
      obs.disconnect();
      return seen.map((r) => ({ target: r.target.id, added: r.addedNodes.length }));
    }, depthUpdate({ bids }));
    assert.deepEqual(mutations, [{ target: 'book-body', added: 40 }]);
  });
});

test('statistics colour only beyond their thresholds', async (t) => {
  await withPage({}, async (page) => {
    const cases = [
      // [name, payload members, element, text, class]
      ['pressure 1.05 plain', { pressure: 1.05 }, 'stat-pressure', '1.05', 'stat-value'],
      ['pressure above 1.05 bull', { pressure: 1.0501 }, 'stat-pressure', '1.05', 'stat-value stat-bull'],
      ['pressure 0.95 plain', { pressure: 0.95 }, 'stat-pressure', '0.95', 'stat-value'],
      ['pressure below 0.95 bear', { pressure: 0.9499 }, 'stat-pressure', '0.95', 'stat-value stat-bear'],
      ['z null', { pressure_z: null }, 'stat-zscore', '--', 'stat-value'],
      ['z zero', { pressure_z: 0 }, 'stat-zscore', '+0.00', 'stat-value'],
      ['z 1 plain', { pressure_z: 1 }, 'stat-zscore', '+1.00', 'stat-value'],
      ['z above 1 bull', { pressure_z: 1.01 }, 'stat-zscore', '+1.01', 'stat-value stat-bull'],
      ['z -1 plain', { pressure_z: -1 }, 'stat-zscore', '-1.00', 'stat-value'],
      ['z below -1 bear', { pressure_z: -1.5 }, 'stat-zscore', '-1.50', 'stat-value stat-bear'],
      ['delta zero', { cumulative_delta: 0 }, 'stat-delta', '+0.0', 'stat-value'],
      ['delta 0.5 plain', { cumulative_delta: 0.5 }, 'stat-delta', '+0.5', 'stat-value'],
      ['delta above 0.5 bull', { cumulative_delta: 0.7 }, 'stat-delta', '+0.7', 'stat-value stat-bull'],
      ['delta -0.5 plain', { cumulative_delta: -0.5 }, 'stat-delta', '-0.5', 'stat-value'],
      ['delta below -0.5 bear', { cumulative_delta: -2.25 }, 'stat-delta', '-2.3', 'stat-value stat-bear'],
      ['ticks 5 up 3 down plain', { upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', 'stat-value'],
      ['ticks 6 up 3 down bull', { upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', 'stat-value stat-bull'],
      ['ticks 3 up 5 down plain', { upticks: 3, downticks: 5 }, 'stat-ticks', '\u21913 \u21935', 'stat-value'],
      ['ticks 3 up 6 down bear', { upticks: 3, downticks: 6 }, 'stat-ticks', '\u21913 \u21936', 'stat-value stat-bear'],
      ['vwap below 1', { vwap: 0.5 }, 'stat-vwap', '0.5000', 'stat-value'],
      ['vwap', { vwap: 12.3 }, 'stat-vwap', '12.30', 'stat-value'],
    ];
    // From a coloured state each time, so that a class left behind shows.
    const coloured = { pressure: 9, pressure_z: 9, cumulative_delta: 9, upticks: 9, downticks: 0 };
    for (const [name, members, id, want, cls] of cases) {
      await t.test(name, async () => {
        await emit(page, 'depth-update', depthUpdate(coloured));
        await emit(page, 'depth-update', depthUpdate(members));
        assert.equal(await text(page, id), want);
        assert.equal(await className(page, id), cls);
      });
    }
  });
});

test('volume and VWAP of zero leave the previous text; a connect resets every statistic', async () => {
  await withPage({}, async (page) => {
    await emit(page, 'depth-update', depthUpdate({ total_volume: 0, vwap: 0 }));
    assert.equal(await text(page, 'stat-vol'), '--');
    assert.equal(await text(page, 'stat-vwap'), '--');
    await emit(page, 'depth-update', depthUpdate({ total_volume: 1234567, vwap: 4.5, pressure: 2, pressure_z: 3, cumulative_delta: 4, upticks: 9 }));
    await emit(page, 'depth-update', depthUpdate({ total_volume: 0, vwap: 0 }));
    assert.equal(await text(page, 'stat-vol'), '1.2M');
    assert.equal(await text(page, 'stat-vwap'), '4.50');

    await emit(page, 'depth-update', depthUpdate({ pressure: 2, pressure_z: 3, cumulative_delta: 4, upticks: 9 }));
    await page.fill('#symbol-input', 'abat');
    await page.press('#symbol-input', 'Enter');
    const stats = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.stat-value')).map((e) => [e.id, e.textContent, e.className])
    );
    for (const [id, value, cls] of stats) {
      assert.equal(value, '--', id);
      assert.equal(cls, 'stat-value', id);
    }
    assert.equal(stats.length, 6);
  });
});

test('the tape marks each trade flat, up or down against the previous one, newest on top', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => {
      window.__fake.emit('trade-update', { time: '09:30:00', price: 10, size: 100, exchange: 'ARCA' });
      window.__fake.emit('trade-update', { time: '09:30:01', price: 10, size: 200, exchange: '' });
      window.__fake.emit('trade-update', { time: '09:30:02', price: 10.5, size: 300, exchange: 'NSDQ' });
      window.__fake.emit('trade-update', { time: '09:30:03', price: 0.25, size: 400, exchange: 'IEX' });
    });
    await settled(page);
    const rows = await tape(page);
    assert.deepEqual(rows, [
      { cls: 'tas-down', cells: ['09:30:03', '0.2500', '400', 'IEX'], cellClasses: ['', 'tas-down', 'tas-down', ''] },
      { cls: 'tas-up', cells: ['09:30:02', '10.50', '300', 'NSDQ'], cellClasses: ['', 'tas-up', 'tas-up', ''] },
      { cls: 'tas-flat', cells: ['09:30:01', '10.00', '200', ''], cellClasses: ['', 'tas-flat', 'tas-flat', ''] },
      { cls: 'tas-flat', cells: ['09:30:00', '10.00', '100', 'ARCA'], cellClasses: ['', 'tas-flat', 'tas-flat', ''] },
    ]);
    const colours = await page.evaluate(() => {
      const rows = document.querySelectorAll('#tas-body tr');
      const style = (r, c) => getComputedStyle(rows[r].cells[c]);
      return {
        downText: style(0, 1).color,
        downBg: style(0, 1).backgroundColor,
        upText: style(1, 2).color,
        upBg: style(1, 0).backgroundColor,
        flatBg: style(2, 1).backgroundColor,
      };
    });
    assert.deepEqual(colours, {
      downText: 'rgb(220, 50, 50)',
      downBg: 'rgba(220, 50, 50, 0.4)',
      upText: 'rgb(0, 200, 80)',
      upBg: 'rgba(0, 200, 80, 0.4)',
      flatBg: 'rgba(0, 0, 0, 0)',
    });
  });
});

test('the first trade after a connect is flat and the old tape is gone', async () => {
  await withPage({}, async (page) => {
    await emit(page, 'trade-update', trade(1, 5));
    await page.fill('#symbol-input', 'MSFT');
    await page.press('#symbol-input', 'Enter');
    await settled(page);
    assert.deepEqual(await tape(page), []);
    await emit(page, 'trade-update', trade(2, 6));
    const rows = await tape(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].cls, 'tas-flat');
  });
});

test('the tape keeps the newest 200 trades', async (t) => {
  await withPage({}, async (page) => {
    await t.test('201 trades in one burst', async () => {
      await page.evaluate(() => {
        for (let i = 1; i <= 201; i++) window.__fake.emit('trade-update', { time: 't' + i, price: 1 + (i % 3), size: i, exchange: 'X' });
      });
      await settled(page);
      const rows = await tape(page);
      assert.equal(rows.length, 200);
      assert.equal(rows[0].cells[0], 't201');
      assert.equal(rows[199].cells[0], 't2');
    });
    await t.test('one more trade in a later frame drops the oldest row', async () => {
      await emit(page, 'trade-update', trade(202, 7));
      const rows = await tape(page);
      assert.equal(rows.length, 200);
      assert.equal(rows[0].cells[0], 't202');
      assert.equal(rows[0].cls, 'tas-up');
      assert.equal(rows[199].cells[0], 't3');
    });
    await t.test('a burst far beyond the cap keeps order and tick classes', async () => {
      await page.evaluate(() => {
        for (let i = 1000; i < 6000; i++) window.__fake.emit('trade-update', { time: 't' + i, price: i % 2 ? 2 : 1, size: i, exchange: 'X' });
      });
      await settled(page);
      const rows = await tape(page);
      assert.equal(rows.length, 200);
      assert.deepEqual(
        rows.slice(0, 3).map((r) => [r.cells[0], r.cls]),
        [
          ['t5999', 'tas-up'],
          ['t5998', 'tas-down'],
          ['t5997', 'tas-up'],
        ]
      );
      assert.equal(rows[199].cells[0], 't5800');
    });
  });
});

test('outside texts are shown as text, never as markup', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>Bold</b>';
  await withPage({ state: { symbol: evil, connected: true, company_info: { long_name: evil, industry: '<i>I</i>', category: '' } } }, async (page) => {
    assert.equal(await text(page, 'status-text'), evil);
    assert.equal(await text(page, 'company-info'), evil + ' | <i>I</i> / ');
    await emit(page, 'company-info', { long_name: 'Acme <script>x</script>', industry: '', category: '' });
    assert.equal(await text(page, 'company-info'), 'Acme <script>x</script>');
    // Another symbol's session starts a new tape: before the trade.
    await emit(page, 'connection-status', { connected: true, symbol: '<b>X</b>', ibkr_rows: 20 });
    await emit(page, 'depth-update', depthUpdate({ bids: [level(1, [[evil, 1]])] }));
    await emit(page, 'trade-update', { time: '<u>t</u>', price: 1, size: 1, exchange: evil });
    const found = await page.evaluate(() => ({
      elements: document.querySelectorAll('#toolbar b, #company-info *, #book-body img, #book-body b, #tas-body img, #tas-body u').length,
      ladderVenue: document.querySelector('#book-body tr').cells[1].textContent,
      tapeCells: Array.from(document.querySelector('#tas-body tr').cells).map((c) => c.textContent),
      pwned: window.__pwned === 1,
    }));
    assert.deepEqual(found, { elements: 0, ladderVenue: evil, tapeCells: ['<u>t</u>', '1.00', '1', evil], pwned: false });
    assert.equal(await text(page, 'status-text'), '<b>X</b>');
  });
});

test('company line shows name, then industry and category when either is given', async (t) => {
  await withPage({}, async (page) => {
    const cases = [
      [{ long_name: 'Acme Corp', industry: 'Technology', category: 'Software' }, 'Acme Corp | Technology / Software'],
      [{ long_name: 'Acme Corp', industry: '', category: '' }, 'Acme Corp'],
      [{ long_name: 'Acme Corp', industry: '', category: 'Software' }, 'Acme Corp |  / Software'],
    ];
    for (const [payload, want] of cases) {
      await t.test(want, async () => {
        await emit(page, 'company-info', payload);
        assert.equal(await text(page, 'company-info'), want);
      });
    }
  });
});

test('the LULD bar appears with a band and goes with the feed', async () => {
  await withPage({}, async (page) => {
    const shown = () => page.evaluate(() => getComputedStyle(document.getElementById('luld-bar')).display);
    assert.equal(await shown(), 'none');
    assert.equal(await page.evaluate(() => document.getElementById('luld-bar').offsetHeight), 0);

    await emit(page, 'luld-connection-status', { connected: true });
    assert.equal(await className(page, 'luld-dot'), 'luld-dot connected');
    await emit(page, 'luld-update', { symbol: '', limit_up: 4.41, limit_down: 0.61, indicator: null });
    assert.equal(await shown(), 'flex');
    assert.equal(await text(page, 'luld-up'), '4.41');
    assert.equal(await text(page, 'luld-down'), '0.6100');

    await emit(page, 'luld-connection-status', { connected: false });
    assert.equal(await className(page, 'luld-dot'), 'luld-dot disconnected');
    assert.equal(await shown(), 'none');
    assert.equal(await text(page, 'luld-up'), '--');
    assert.equal(await text(page, 'luld-down'), '--');
  });
});

// The LULD bar's distance and indicator cells.
const luldCells = (page) =>
  page.evaluate(() =>
    ['luld-up-dist', 'luld-down-dist', 'luld-indicator'].map((id) => {
      const el = document.getElementById(id);
      return [el.textContent, el.classList.contains('luld-near'), getComputedStyle(el).display !== 'none'];
    })
  );

test('beside each limit the last trade\'s distance from it, amber within 1 %', async (t) => {
  const band = (up, down) => ({ symbol: null, limit_up: up, limit_down: down, indicator: null });
  const cases = [
    // [name, band, last trade, [up text, near], [down text, near]]
    ['in the middle', band(10.5, 9.5), 10.0, ['5.00%', false], ['5.00%', false]],
    ['near the upper limit', band(10.5, 9.5), 10.4, ['0.96%', true], ['8.65%', false]],
    ['near the lower limit, sub-cent', band(10.5, 9.5), 9.5499, ['9.95%', false], ['0.52%', true]],
    ['exactly 1 % is not near', band(10.1, 9.0), 10.0, ['1.00%', false], ['10.00%', false]],
    ['beyond the upper limit', band(10.5, 9.5), 10.6, ['-0.94%', true], ['10.38%', false]],
    ['a limit the relay did not send: no band', band(0, 9.5), 10.0, ['', false], ['', false]],
    ['no trade yet', band(10.5, 9.5), null, ['', false], ['', false]],
  ];
  for (const [name, b, last, up, down] of cases) {
    await t.test(name, async () => {
      await withPage({}, async (page) => {
        // The band after the trade, then a trade after the band: both orders measure.
        if (last !== null) await emit(page, 'trade-update', { time: '09:30:00', price: last * 2, size: 100, exchange: 'ARCA' });
        await emit(page, 'luld-update', b);
        if (last !== null) await emit(page, 'trade-update', { time: '09:30:01', price: last, size: 100, exchange: 'ARCA' });
        const [u, d] = await luldCells(page);
        assert.deepEqual([u.slice(0, 2), d.slice(0, 2)], [up, down]);
        if (up[1]) assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('luld-up-dist')).color), 'rgb(255, 176, 0)');
      });
    });
  }
});

test('a new session measures from its own trades only', async () => {
  await withPage({}, async (page) => {
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT' });
    await emit(page, 'trade-update', { time: '09:30:00', price: 10.0, size: 100, exchange: 'ARCA' });
    await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 10.5, limit_down: 9.5, indicator: null });
    assert.equal((await luldCells(page))[0][0], '5.00%');
    await emit(page, 'connection-status', { connected: true, symbol: 'XYZ' });
    assert.deepEqual((await luldCells(page)).slice(0, 2).map((c) => c[0]), ['', '']);
  });
});

test('the relay\'s indicator shows beside the band when it sends one, bounded in length', async (t) => {
  const long = 'Limit State '.repeat(50);
  const cases = [
    // [name, indicator, shown text]
    ['none', null, null],
    ['a text', 'Limit State', 'Limit State'],
    ['trimmed', '  Straddle  ', 'Straddle'],
    ['too long for the bar', long, 'Limit State Limit State\u2026'],
    ['blank', '   ', null],
    ['not a text', 7, null],
    ['markup stays text', '<b>x</b>', '<b>x</b>'],
  ];
  for (const [name, indicator, want] of cases) {
    await t.test(name, async () => {
      await withPage({}, async (page) => {
        await emit(page, 'luld-update', { symbol: null, limit_up: 5, limit_down: 4, indicator: 'Before' });
        await emit(page, 'luld-update', { symbol: null, limit_up: 5, limit_down: 4, indicator });
        const [, , [shownText, , visible]] = await luldCells(page);
        assert.equal(visible, want !== null);
        assert.equal(shownText, want === null ? '' : want);
        const title = await page.evaluate(() => document.getElementById('luld-indicator').title);
        assert.ok(title.length <= 200, 'tooltip of ' + title.length);
        assert.equal(await page.evaluate(() => document.querySelector('#luld-indicator b')), null);
      });
    });
  }
});

test('each statistic\'s label says what it measures and over which window', async () => {
  await withPage({}, async (page) => {
    const titles = await page.evaluate(() =>
      Object.fromEntries(Array.from(document.querySelectorAll('.stat-label')).map((l) => [l.textContent, l.title]))
    );
    assert.deepEqual(Object.keys(titles), ['Pressure', 'Z', 'Cum\u0394', 'Ticks', 'Vol', 'VWAP']);
    // The windows are counted in depth updates (the back end's tracker is fed once per update).
    const windows = [
      ['Z', /last 20 values, one per depth update/],
      ['Cum\u0394', /last 100 depth updates: not traded volume/],
      ['Ticks', /best bid\u2019s last 20 moves.*not trade ticks/],
      ['Pressure', /levels shown/],
      ['Vol', /as the relay reports it/],
      ['VWAP', /as the relay reports it/],
    ];
    for (const [label, want] of windows) assert.match(titles[label], want, label);
  });
});

test('the quote line shows the best sizes, the last trade by its tick, and the range since the tape began', async () => {
  await withPage({}, async (page) => {
    const quote = () =>
      page.evaluate(() =>
        Object.fromEntries(
          ['quote-bid-size', 'quote-ask-size', 'quote-last', 'quote-last-size', 'quote-high', 'quote-low'].map((id) => [
            id.slice(6),
            document.getElementById(id).textContent,
          ])
        )
      );
    await emit(page, 'depth-update', depthUpdate({
      bids: [level(5.1, [['ARCA', 12000], ['EDGX', 345]]), level(5.09, [['ARCA', 1]])],
      asks: [level(5.11, [['NSDQ', 800]])],
    }));
    assert.deepEqual(await quote(), { 'bid-size': '12,345', 'ask-size': '800', last: '--', 'last-size': '--', high: '--', low: '--' });

    const steps = [
      [{ price: 5.1, size: 100 }, 'quote-flat', { last: '5.10', 'last-size': '100', high: '5.10', low: '5.10' }],
      [{ price: 5.125, size: 2500 }, 'quote-up', { last: '5.125', 'last-size': '2,500', high: '5.125', low: '5.10' }],
      [{ price: 5.05, size: 7 }, 'quote-down', { last: '5.05', 'last-size': '7', high: '5.125', low: '5.05' }],
      [{ price: 5.05, size: 9 }, 'quote-flat', { last: '5.05', 'last-size': '9', high: '5.125', low: '5.05' }],
    ];
    for (const [t, cls, want] of steps) {
      await emit(page, 'trade-update', { time: 't', exchange: 'IEX', ...t });
      const got = await quote();
      assert.deepEqual({ last: got.last, 'last-size': got['last-size'], high: got.high, low: got.low }, want, JSON.stringify(t));
      assert.equal(await className(page, 'quote-last'), 'quote-last ' + cls);
    }

    // Another symbol's session starts a new tape and a new range.
    await emit(page, 'connection-status', { connected: true, symbol: 'AAA' });
    await emit(page, 'connection-status', { connected: true, symbol: 'BBB' });
    const after = await quote();
    assert.deepEqual([after.last, after.high, after.low], ['--', '--', '--']);

    // It comes and goes with the statistics.
    const shown = () => page.evaluate(() => getComputedStyle(document.getElementById('quote-line')).display);
    assert.equal(await shown(), 'flex');
    await page.click('#stats-checkbox');
    assert.equal(await shown(), 'none');
    assert.deepEqual(page.errors, []);
  });
});
