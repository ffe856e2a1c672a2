// Feed health on the page: the footer readout, the toolbar's dot and text, the dimmed book, the
// tape's dividers and clearing, and the LULD band while its feed is down.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, emit, settled, text, depthUpdate, level, recordScheduling, wholeTape, tapeHoles } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const SINCE = 1765791065000; // when the session's first connection opened (Unix ms)
const AMBER = 'rgb(200, 144, 42)';
const ASK = 'rgb(220, 50, 50)';
const MUTED = 'rgb(136, 136, 136)';

// A "feed-health" report of a live WebSocket feed; `over` replaces members.
function report(over = {}) {
  return { state: 'live', rate: 0, age_ms: 100, gaps: 0, missed: 0, reconnects: 0, transport: 'ws', since: SINCE, retry_ms: null, ...over };
}

const sessionStarts = (page, symbol = 'ABAT') => emit(page, 'connection-status', { connected: true, symbol, ibkr_rows: 20 });
const sessionEnds = (page, symbol = 'ABAT') => emit(page, 'connection-status', { connected: false, symbol, ibkr_rows: 20 });

// What the page shows of the session's state.
function look(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      dot: $('status-dot').className,
      status: $('status-text').textContent,
      book: $('book-side').className,
      readout: $('feed-health').hidden
        ? null
        : {
            cls: $('feed-health').className,
            rate: $('feed-rate').textContent,
            age: $('feed-age').textContent,
            gaps: $('feed-gaps').textContent,
            reconnects: $('feed-reconnects').textContent,
          },
    };
  });
}

const tapeRows = (page) =>
  page.evaluate(() =>
    Array.from(document.getElementById('tas-body').rows).map((tr) => ({
      cls: tr.className,
      cells: Array.from(tr.cells).map((c) => c.textContent),
    }))
  );

const localClock = (page, ms) => page.evaluate((m) => new Date(m).toTimeString().slice(0, 8), ms);

// Trades delivered in one evaluation; `i` numbers them (time "t<i>", size i).
async function trades(page, from, to) {
  await page.evaluate(
    ([a, b]) => {
      for (let i = a; i <= b; i++) window.__fake.emit('trade-update', { time: 't' + i, price: 2, size: i, exchange: 'ARCA' });
    },
    [from, to]
  );
  await settled(page);
}

const tradeRow = (i) => ({ cls: 'tas-flat', cells: ['t' + i, '2.00', String(i), 'ARCA'] });

test('each state of the feed shows in the footer, the status dot and text, and the book', async (t) => {
  const cases = [
    [
      'live',
      report({ rate: 1234, age_ms: 120, gaps: 2, missed: 7, reconnects: 1 }),
      { dot: 'connected', status: 'ABAT', book: '', readout: { cls: 'live', rate: '1,234 msg/s', age: '0.1 s', gaps: 'gaps 2', reconnects: 'reconnects 1' } },
    ],
    [
      'stale: connected, nothing heard',
      report({ state: 'stale', rate: 0, age_ms: 3400, reconnects: 1 }),
      { dot: 'reconnecting', status: 'No answer from relay', book: 'stale', readout: { cls: 'stale', rate: '0 msg/s', age: '3.4 s', gaps: 'gaps 0', reconnects: 'reconnects 1' } },
    ],
    [
      'down, waiting for the next attempt',
      report({ state: 'down', age_ms: 12000, since: null, retry_ms: 59800, reconnects: 1 }),
      // The count runs on by itself (below); read within a second of the report, or just after.
      { dot: 'reconnecting', status: /^Reconnecting in (60|59) s$/, book: 'stale', readout: { cls: 'down', rate: '0 msg/s', age: '12.0 s', gaps: 'gaps 0', reconnects: 'reconnects 1' } },
    ],
    [
      'down, attempting again',
      report({ state: 'down', age_ms: 15000, since: null, retry_ms: null, reconnects: 1 }),
      { dot: 'reconnecting', status: 'Reconnecting\u2026', book: 'stale', readout: { cls: 'down', rate: '0 msg/s', age: '15.0 s', gaps: 'gaps 0', reconnects: 'reconnects 1' } },
    ],
    [
      'live again: back to normal at once',
      report({ rate: 1234567, age_ms: 0, gaps: 12345, reconnects: 2, since: SINCE + 60000 }),
      { dot: 'connected', status: 'ABAT', book: '', readout: { cls: 'live', rate: '1,234,567 msg/s', age: '0.0 s', gaps: 'gaps 12,345', reconnects: 'reconnects 2' } },
    ],
  ];
  await withPage({}, async (page) => {
    await sessionStarts(page);
    for (const [name, payload, want] of cases) {
      await t.test(name, async () => {
        await emit(page, 'feed-health', payload);
        const got = await look(page);
        if (want.status instanceof RegExp) {
          assert.match(got.status, want.status);
          got.status = want.status;
        }
        assert.deepEqual(got, want);
      });
    }
    assert.deepEqual(page.errors, []);
  });
});

test('before its first connection a session says "Connecting…", amber, with nothing dimmed back to live', async () => {
  await withPage({ state: { feed_health: null } }, async (page) => {
    assert.equal((await look(page)).readout, null);
    // The session exists before any report of its feed: not green.
    await sessionStarts(page);
    assert.deepEqual(await look(page), { dot: 'reconnecting', status: 'Connecting\u2026', book: 'stale', readout: null });
    await emit(page, 'feed-health', report({ state: 'down', since: null, age_ms: null, rate: 0 }));
    const down = await look(page);
    assert.equal(down.status, 'Connecting\u2026');
    assert.deepEqual(down.readout, { cls: 'down', rate: '0 msg/s', age: '--', gaps: 'gaps 0', reconnects: 'reconnects 0' });
    await emit(page, 'feed-health', report());
    assert.deepEqual(await look(page), {
      dot: 'connected',
      status: 'ABAT',
      book: '',
      readout: { cls: 'live', rate: '0 msg/s', age: '0.1 s', gaps: 'gaps 0', reconnects: 'reconnects 0' },
    });
  });
});

test('the colours: live muted, stale amber, down red; the age in amber only above 5 s', async (t) => {
  const colours = (page) =>
    page.evaluate(() => ({
      readout: getComputedStyle(document.getElementById('feed-health')).color,
      age: getComputedStyle(document.getElementById('feed-age')).color,
      ageCls: document.getElementById('feed-age').className,
      dot: getComputedStyle(document.getElementById('status-dot')).backgroundColor,
    }));
  const cases = [
    ['live, 0.1 s', report({ age_ms: 100 }), { readout: MUTED, age: MUTED, ageCls: '', dot: 'rgb(0, 200, 80)' }, '0.1 s'],
    ['live, exactly 5 s', report({ age_ms: 5000 }), { readout: MUTED, age: MUTED, ageCls: '', dot: 'rgb(0, 200, 80)' }, '5.0 s'],
    ['live, just above 5 s (a quiet symbol)', report({ age_ms: 5001 }), { readout: MUTED, age: AMBER, ageCls: 'old', dot: 'rgb(0, 200, 80)' }, '5.0 s'],
    ['live, a minute', report({ age_ms: 61234 }), { readout: MUTED, age: AMBER, ageCls: 'old', dot: 'rgb(0, 200, 80)' }, '61.2 s'],
    ['stale', report({ state: 'stale', age_ms: 3100 }), { readout: AMBER, age: AMBER, ageCls: '', dot: AMBER }, '3.1 s'],
    ['down', report({ state: 'down', age_ms: 4000, since: null }), { readout: ASK, age: ASK, ageCls: '', dot: AMBER }, '4.0 s'],
    ['live again, before the first data', report({ age_ms: null }), { readout: MUTED, age: MUTED, ageCls: '', dot: 'rgb(0, 200, 80)' }, '--'],
  ];
  await withPage({}, async (page) => {
    await sessionStarts(page);
    for (const [name, payload, want, age] of cases) {
      await t.test(name, async () => {
        await emit(page, 'feed-health', payload);
        assert.deepEqual(await colours(page), want);
        assert.equal(await text(page, 'feed-age'), age);
      });
    }
  });
});

test('the wait for the next attempt counts down on its own, in whole seconds rounded up', async () => {
  await withPage({ clock: true }, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report());
    await page.evaluate(() => {
      window.__statusTexts = [];
      new MutationObserver(() => window.__statusTexts.push(document.getElementById('status-text').textContent)).observe(
        document.getElementById('status-text'),
        { childList: true, characterData: true, subtree: true }
      );
    });
    await emit(page, 'feed-health', report({ state: 'down', since: null, retry_ms: 2500, reconnects: 0 }));
    await page.clock.runFor(3000);
    assert.deepEqual(await page.evaluate(() => window.__statusTexts), [
      'Reconnecting in 3 s',
      'Reconnecting in 2 s',
      'Reconnecting in 1 s',
      'Reconnecting\u2026',
    ]);
    // A report restarts the count from what the back end says; live stops it.
    await emit(page, 'feed-health', report({ state: 'down', since: null, retry_ms: 4999 }));
    assert.equal(await text(page, 'status-text'), 'Reconnecting in 5 s');
    await emit(page, 'feed-health', report({ since: SINCE + 5000, reconnects: 1 }));
    assert.equal(await text(page, 'status-text'), 'ABAT');
    await page.evaluate(() => {
      window.__statusTexts = [];
    });
    await page.clock.runFor(1500);
    assert.deepEqual(await page.evaluate(() => window.__statusTexts), []);
  });
});

test('a report that changes nothing writes nothing, and a live feed schedules nothing', async () => {
  await withPage({}, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report({ rate: 250, age_ms: 300 }));
    await page.evaluate(() => {
      window.__mutations = [];
      new MutationObserver((list) => {
        for (const m of list) window.__mutations.push(m.type + ':' + (m.target.id || m.target.parentNode.id) + (m.attributeName ? '.' + m.attributeName : ''));
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await recordScheduling(page);
    await page.evaluate((r) => window.__fake.emit('feed-health', r), report({ rate: 250, age_ms: 300 }));
    await page.evaluate((r) => window.__fake.emit('feed-health', r), report({ rate: 250, age_ms: 1300 }));
    // Mutation records arrive before the next task.
    const scheduled = await page.evaluate(() => window.__scheduled.slice());
    await settled(page);
    const seen = { mutations: await page.evaluate(() => window.__mutations), scheduled };
    // Only the age's text, once.
    assert.deepEqual(seen, { mutations: ['characterData:feed-age'], scheduled: [] });
  });
});

test('the readout is hidden without a session and restored with it at page load', async (t) => {
  await t.test('a running session, its feed not answering', async () => {
    const state = { connected: true, symbol: 'ABAT', feed_health: report({ state: 'stale', age_ms: 4200, gaps: 3, reconnects: 2 }) };
    await withPage({ state }, async (page) => {
      assert.deepEqual(await look(page), {
        dot: 'reconnecting',
        status: 'No answer from relay',
        book: 'stale',
        readout: { cls: 'stale', rate: '0 msg/s', age: '4.2 s', gaps: 'gaps 3', reconnects: 'reconnects 2' },
      });
    });
  });
  await t.test("a live session's own connection-status arriving after the load changes nothing", async () => {
    const state = { connected: true, symbol: 'ABAT', feed_health: report({ rate: 900 }) };
    await withPage({ state }, async (page) => {
      const live = {
        dot: 'connected',
        status: 'ABAT',
        book: '',
        readout: { cls: 'live', rate: '900 msg/s', age: '0.1 s', gaps: 'gaps 0', reconnects: 'reconnects 0' },
      };
      assert.deepEqual(await look(page), live);
      await sessionStarts(page);
      await settled(page);
      assert.deepEqual(await look(page), live);
      // A later one is a new session again: not known to be live until its feed says so.
      await sessionStarts(page);
      await settled(page);
      assert.equal((await look(page)).status, 'Connecting\u2026');
    });
  });
  await t.test('no session', async () => {
    await withPage({ state: { feed_health: null } }, async (page) => {
      assert.deepEqual(await look(page), { dot: 'disconnected', status: 'Disconnected', book: '', readout: null });
      assert.equal(await page.evaluate(() => document.getElementById('feed-health').getBoundingClientRect().width), 0);
    });
  });
});

test('after a disconnect the book, statistics and tape stay, dimmed, with the time it ended', async () => {
  await withPage({}, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report());
    await emit(page, 'depth-update', depthUpdate({ bids: [level(4.01, [['NSDQ', 100]])], best_bid: 4.01, pressure: 1.2 }));
    await trades(page, 1, 3);
    const before = await page.evaluate(() => Date.now());
    await sessionEnds(page);
    const after = await page.evaluate(() => Date.now());

    const shown = await look(page);
    assert.equal(shown.dot, 'disconnected');
    assert.equal(shown.book, 'stale');
    assert.equal(shown.readout, null);
    const okTimes = [];
    for (let ms = Math.floor(before / 1000) * 1000; ms <= after; ms += 1000) okTimes.push('Disconnected ' + (await localClock(page, ms)));
    assert.ok(okTimes.includes(shown.status), `${shown.status} not one of ${okTimes}`);
    assert.equal(await text(page, 'tob-bid'), '4.01');
    assert.equal(await text(page, 'stat-pressure'), '1.20');
    assert.equal((await tapeRows(page)).length, 3);
    const opacity = await page.evaluate(() => [
      getComputedStyle(document.getElementById('book-side')).opacity,
      getComputedStyle(document.getElementById('tas-scroll')).opacity,
      getComputedStyle(document.getElementById('book-side')).display,
    ]);
    assert.ok(Number(opacity[0]) < 0.6 && Number(opacity[1]) < 0.6, `opacity ${opacity}`);
    assert.equal(opacity[2], 'flex');

    // The next session of the same symbol keeps the tape; its live feed lifts the dimming.
    await sessionStarts(page);
    assert.equal((await look(page)).book, 'stale');
    await emit(page, 'feed-health', report({ since: SINCE + 90000 }));
    assert.deepEqual(await page.evaluate(() => [getComputedStyle(document.getElementById('book-side')).opacity, getComputedStyle(document.getElementById('tas-scroll')).opacity]), ['1', '1']);
    assert.equal((await look(page)).status, 'ABAT');
    assert.equal((await tapeRows(page)).length, 3);
  });
});

test('a new connection within the session marks the tape; none for the first, a repeat or a new session', async () => {
  await withPage({}, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report({ state: 'down', since: null }));
    await emit(page, 'feed-health', report());
    await trades(page, 1, 2);
    await emit(page, 'feed-health', report({ age_ms: 900 }));
    await emit(page, 'feed-health', report({ state: 'stale', age_ms: 3500 }));
    await emit(page, 'feed-health', report({ state: 'down', since: null, retry_ms: 3000 }));
    const again = SINCE + 13000;
    await emit(page, 'feed-health', report({ since: again, reconnects: 1 }));
    await emit(page, 'feed-health', report({ since: again, reconnects: 1 }));
    await trades(page, 3, 3);
    const divider = { cls: 'tas-gap', cells: ['\u2014 reconnected ' + (await localClock(page, again)) + ' \u2014'] };
    assert.deepEqual(await tapeRows(page), [tradeRow(3), divider, tradeRow(2), tradeRow(1)]);
    const span = await page.evaluate(() => document.querySelector('#tas-body tr.tas-gap td').colSpan);
    assert.equal(span, 4);

    // Another session (a Save that restarts it with the same relay) starts counting anew.
    await sessionStarts(page);
    await emit(page, 'feed-health', report({ since: SINCE + 20000 }));
    assert.deepEqual(await tapeRows(page), [tradeRow(3), divider, tradeRow(2), tradeRow(1)]);
  });
});

// Trades and reconnections sent to a live session's page, and the tape they must make (newest
// first, at most `cap` rows) in `model`.
function tapeFeed(page, cap) {
  const feed = {
    model: [],
    n: 0,
    since: SINCE,
    async addTrades(count) {
      await trades(page, feed.n + 1, feed.n + count);
      for (let i = 0; i < count; i++) feed.model.unshift(tradeRow(++feed.n));
      feed.model.splice(cap);
    },
    async reconnect() {
      feed.since += 10000;
      await emit(page, 'feed-health', report({ state: 'down', since: null }));
      await emit(page, 'feed-health', report({ since: feed.since }));
      feed.model.unshift({ cls: 'tas-gap', cells: ['\u2014 reconnected ' + (await localClock(page, feed.since)) + ' \u2014'] });
      feed.model.splice(cap);
    },
  };
  return feed;
}

test('a divider is a row like a trade on the full tape: it falls off the bottom and takes a row', async (t) => {
  await withPage({}, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report());
    const feed = tapeFeed(page, 200);
    const { model, addTrades, reconnect } = feed;
    await t.test('a divider on a partly filled tape', async () => {
      await addTrades(150);
      await reconnect();
      await addTrades(49);
      assert.deepEqual(await tapeRows(page), model);
      assert.equal(model.length, 200);
    });
    await t.test('it moves down and leaves at the bottom, its row replaced by a trade row', async () => {
      await addTrades(120);
      assert.deepEqual(await tapeRows(page), model);
      await addTrades(40);
      assert.deepEqual(await tapeRows(page), model);
      assert.equal(model.filter((r) => r.cls === 'tas-gap').length, 0);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#tas-body td').length), 800);
    });
    await t.test('a divider on the full tape takes the place of the oldest trade; trades reuse rows', async () => {
      await reconnect();
      assert.deepEqual(await tapeRows(page), model);
      await page.evaluate(() => {
        for (const tr of document.getElementById('tas-body').rows) tr.__seen = true;
      });
      await addTrades(30);
      assert.deepEqual(await tapeRows(page), model);
      assert.equal(await page.evaluate(() => Array.from(document.getElementById('tas-body').rows).filter((tr) => !tr.__seen).length), 0);
    });
    await t.test('trades, a reconnection and trades in one frame keep their order', async () => {
      const since = (feed.since += 10000);
      const clock = await localClock(page, since);
      await page.evaluate(
        ([from, down, live]) => {
          const f = window.__fake;
          for (let i = from; i < from + 3; i++) f.emit('trade-update', { time: 't' + i, price: 2, size: i, exchange: 'ARCA' });
          f.emit('feed-health', down);
          f.emit('feed-health', live);
          for (let i = from + 3; i < from + 5; i++) f.emit('trade-update', { time: 't' + i, price: 2, size: i, exchange: 'ARCA' });
        },
        [feed.n + 1, report({ state: 'down', since: null }), report({ since })]
      );
      await settled(page);
      for (let i = 0; i < 3; i++) model.unshift(tradeRow(++feed.n));
      model.unshift({ cls: 'tas-gap', cells: ['\u2014 reconnected ' + clock + ' \u2014'] });
      for (let i = 0; i < 2; i++) model.unshift(tradeRow(++feed.n));
      model.splice(200);
      assert.deepEqual(await tapeRows(page), model);
      assert.equal(model.filter((r) => r.cls === 'tas-gap').length, 2);
    });
    assert.deepEqual(page.errors, []);
  });
});

test('on a tape longer than its window, dividers keep their place and height as the tape scrolls and falls off', async () => {
  await withPage({ display: { tape_rows: 1000 }, viewport: { width: 760, height: 450 } }, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report());
    const { model, addTrades, reconnect } = tapeFeed(page, 1000);
    const read = async () => {
      const rows = await wholeTape(page);
      assert.equal(await tapeHoles(page, rows), null);
      return rows.map(({ cls, cells }) => ({ cls, cells }));
    };
    await addTrades(150);
    await reconnect();
    await addTrades(300);
    await reconnect();
    await addTrades(500);
    assert.deepEqual(await read(), model);
    assert.deepEqual(
      (await wholeTape(page)).filter((r) => r.cls === 'tas-gap').map((r) => [r.top, r.height]),
      [[500 * 18, 17], [801 * 18 - 1, 17]]
    );
    // Scrolled to the first divider, it is the row under the header.
    const under = await page.evaluate(async () => {
      const s = document.getElementById('tas-scroll');
      s.scrollTop = 500 * 18;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const head = document.querySelector('#tas-table thead').getBoundingClientRect();
      const tr = document.elementFromPoint(s.getBoundingClientRect().left + 10, head.bottom + 2).closest('tr');
      const text = tr.cells[0].textContent;
      s.scrollTop = 0;
      return text;
    });
    assert.deepEqual(under, model[500].cells[0]);
    await settled(page);
    // The older divider leaves at the bottom, the newer one moves down.
    await addTrades(200);
    assert.deepEqual(await read(), model);
    assert.equal(model.filter((r) => r.cls === 'tas-gap').length, 1);
    assert.deepEqual(page.errors, []);
  });
});

test('the tape starts again when the symbol or the relay changes, not otherwise', async (t) => {
  const RELAY = 'ws://127.0.0.1:9001/api/ws/l2';
  const settings = { remote: RELAY, luld_ws_url: 'ws://127.0.0.1:9001/api/ws/luld', api_key: null, quic_url: 'https://127.0.0.1:4433/' };
  const opts = { state: { connected: true, symbol: 'ABAT' }, replies: { get_settings: { value: settings }, save_settings: 'hold' } };

  async function save(page, remote) {
    await page.click('#settings-btn');
    await page.waitForFunction(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
    await page.fill('#settings-remote', remote);
    await page.click('#settings-save');
  }

  await t.test('another symbol connected from elsewhere', async () => {
    await withPage(opts, async (page) => {
      await trades(page, 1, 2);
      await page.evaluate(() => window.__fake.emit('trade-update', { time: 'a', price: 3, size: 1, exchange: 'X' }));
      await settled(page);
      await sessionStarts(page, 'MSFT');
      assert.deepEqual(await tapeRows(page), []);
      await trades(page, 3, 3);
      assert.deepEqual(await tapeRows(page), [tradeRow(3)]); // flat: the first of its tape
    });
  });
  const saves = [
    ['a Save to another relay', ' ws://127.0.0.1:9002/api/ws/l2 ', 'ws', true],
    ['a Save with the same relay', RELAY, 'ws', false],
    ['a Save to another WebSocket relay while the feed runs over QUIC', 'ws://127.0.0.1:9002/api/ws/l2', 'quic', false],
  ];
  for (const [name, remote, transport, clears] of saves) {
    await t.test(name, async () => {
      await withPage(opts, async (page) => {
        await emit(page, 'feed-health', report({ transport }));
        await trades(page, 1, 2);
        await save(page, remote);
        // The old relay's last trades still come before the new session starts.
        await trades(page, 3, 3);
        assert.equal((await tapeRows(page)).length, 3);
        await sessionStarts(page);
        await page.evaluate(() => window.__fake.settle('save_settings', { value: null }));
        await trades(page, 4, 4);
        assert.deepEqual(await tapeRows(page), clears ? [tradeRow(4)] : [tradeRow(4), tradeRow(3), tradeRow(2), tradeRow(1)]);
      });
    });
  }
  await t.test('a refused Save', async () => {
    await withPage(opts, async (page) => {
      await trades(page, 1, 2);
      await save(page, 'ws://127.0.0.1:9002/api/ws/l2');
      await page.evaluate(() => window.__fake.settle('save_settings', { error: 'L2 WebSocket URL: not a ws:// or wss:// URL' }));
      await settled(page);
      // A later session of the same symbol (a reconnect from elsewhere) keeps the tape.
      await sessionStarts(page);
      assert.equal((await tapeRows(page)).length, 2);
    });
  });
});

test('while the LULD feed is down the band shows "--" with a red dot, and goes with the session', async () => {
  await withPage({ state: { connected: true, symbol: 'ABAT', luld_enabled: true } }, async (page) => {
    const band = () =>
      page.evaluate(() => ({
        display: getComputedStyle(document.getElementById('luld-bar')).display,
        up: document.getElementById('luld-up').textContent,
        down: document.getElementById('luld-down').textContent,
        dot: document.getElementById('luld-dot').className,
        dotColour: getComputedStyle(document.getElementById('luld-dot')).backgroundColor,
      }));
    await emit(page, 'luld-connection-status', { connected: true });
    await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 4.41, limit_down: 3.61, indicator: null });
    assert.deepEqual(await band(), { display: 'flex', up: '4.41', down: '3.61', dot: 'luld-dot connected', dotColour: 'rgb(0, 200, 80)' });

    await emit(page, 'luld-connection-status', { connected: false });
    assert.deepEqual(await band(), { display: 'flex', up: '--', down: '--', dot: 'luld-dot down', dotColour: ASK });

    await emit(page, 'luld-connection-status', { connected: true });
    await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 4.5, limit_down: 3.7, indicator: null });
    assert.deepEqual(await band(), { display: 'flex', up: '4.50', down: '3.70', dot: 'luld-dot connected', dotColour: 'rgb(0, 200, 80)' });

    await emit(page, 'luld-connection-status', { connected: false });
    await sessionEnds(page);
    assert.deepEqual(await band(), { display: 'none', up: '--', down: '--', dot: 'luld-dot disconnected', dotColour: MUTED });
  });
});

test('the LULD band shows only two prices of the session\'s symbol', async () => {
  await withPage({ state: { connected: true, symbol: 'ABAT', luld_enabled: true } }, async (page) => {
    const shown = () => page.evaluate(() => [document.getElementById('luld-up').textContent,
      document.getElementById('luld-down').textContent]);
    await emit(page, 'luld-connection-status', { connected: true });
    // [the band, what the page shows after it]; each case starts from a shown band.
    const cases = [
      [{ symbol: 'ABAT', limit_up: 4.41, limit_down: 3.61 }, ['4.41', '3.61']],
      [{ symbol: 'abat', limit_up: 4.42, limit_down: 3.62 }, ['4.42', '3.62']],
      [{ symbol: '', limit_up: 4.43, limit_down: 3.63 }, ['4.43', '3.63']],
      [{ symbol: null, limit_up: 4.44, limit_down: 3.64 }, ['4.44', '3.64']],
      [{ symbol: 'OTHER', limit_up: 99, limit_down: 98 }, ['4.40', '3.60']],
      [{ symbol: 'ABAT', limit_up: 0, limit_down: 3.6 }, ['--', '--']],
      [{ symbol: 'ABAT', limit_up: 4.4, limit_down: -1 }, ['--', '--']],
      [{ symbol: 'ABAT', limit_up: 'x', limit_down: 3.6 }, ['--', '--']],
      [{ symbol: 'ABAT', limit_up: null, limit_down: 3.6 }, ['--', '--']],
    ];
    for (const [band, want] of cases) {
      await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 4.4, limit_down: 3.6, indicator: null });
      await emit(page, 'luld-update', { indicator: null, ...band });
      assert.deepEqual(await shown(), want, JSON.stringify(band));
    }
  });
});

test('the spread and update count stay in place whatever the readout between them shows', async (t) => {
  const readouts = [
    ['live', report({ rate: 12, age_ms: 100 })],
    ['large numbers', report({ rate: 123456, age_ms: 612345, gaps: 99999, reconnects: 999 })],
    ['stale', report({ state: 'stale', rate: 0, age_ms: 3500 })],
    ['down', report({ state: 'down', since: null, age_ms: 15000, retry_ms: 2000, reconnects: 4 })],
  ];
  for (const width of [760, 500]) {
    await t.test(`${width} px`, async () => {
      await withPage({ viewport: { width, height: 300 } }, async (page) => {
        await emit(page, 'depth-update', depthUpdate({ spread: 0.01, best_bid: 1248.75, best_ask: 1248.76, update_count: 123456 }));
        const boxes = () =>
          page.evaluate(() =>
            ['spread-display', 'update-count', 'footer'].map((id) => document.getElementById(id).getBoundingClientRect().toJSON())
          );
        const without = await boxes();
        await sessionStarts(page);
        for (const [name, payload] of readouts) {
          await emit(page, 'feed-health', payload);
          assert.deepEqual(await boxes(), without, name);
          const fits = await page.evaluate(() => {
            const f = document.getElementById('feed-health').getBoundingClientRect();
            return f.width > 0 && f.left >= document.getElementById('spread-display').getBoundingClientRect().right && f.right <= document.getElementById('update-count').getBoundingClientRect().left;
          });
          assert.ok(fits, `${name}: the readout lies between the two`);
        }
        await sessionEnds(page);
        assert.deepEqual(await boxes(), without);
      });
    });
  }
});

test('the status texts of the feed are shown whole at the usual width, and the toolbar still fits at 500 px', async (t) => {
  const states = [
    ['stale', report({ state: 'stale' }), 'No answer from relay'],
    ['down, waiting', report({ state: 'down', since: null, retry_ms: 9500, reconnects: 3 }), 'Reconnecting in 10 s'],
  ];
  for (const width of [760, 620, 500]) {
    for (const [name, payload, want] of states) {
      await t.test(`${width} px, ${name}`, async () => {
        await withPage({ viewport: { width, height: 300 }, state: { connected: true, symbol: 'ABAT' } }, async (page) => {
          await emit(page, 'feed-health', payload);
          const got = await page.evaluate(() => {
            const st = document.getElementById('status-text');
            const bar = document.getElementById('toolbar');
            const outside = Array.from(bar.children).filter((el) => {
              const r = el.getBoundingClientRect();
              return r.left < 0 || r.right > window.innerWidth;
            });
            return {
              text: st.textContent,
              cut: st.scrollWidth > st.clientWidth,
              outside: outside.map((el) => el.id || el.className),
              height: bar.getBoundingClientRect().height,
            };
          });
          assert.equal(got.text, want);
          if (width === 760) assert.equal(got.cut, false);
          assert.deepEqual(got.outside, []);
          assert.ok(got.height < 45, `toolbar height ${got.height}`);
        });
      });
    }
  }
});

test('a reconnection while the tape is held waits in order with the trades and is not counted as one', async () => {
  await withPage({}, async (page) => {
    await sessionStarts(page);
    await emit(page, 'feed-health', report());
    await trades(page, 1, 2);
    await page.hover('#tas-scroll');
    await trades(page, 3, 3);
    const again = SINCE + 20000;
    await emit(page, 'feed-health', report({ since: again, reconnects: 1 }));
    await trades(page, 4, 5);
    assert.deepEqual(await tapeRows(page), [tradeRow(2), tradeRow(1)]);
    const button = () => page.evaluate(() => {
      const b = document.getElementById('tas-new-btn');
      return b.classList.contains('hidden') ? null : b.textContent;
    });
    assert.equal(await button(), '3 new \u25B2');
    await page.mouse.move(100, 200);
    await settled(page);
    const divider = { cls: 'tas-gap', cells: ['\u2014 reconnected ' + (await localClock(page, again)) + ' \u2014'] };
    assert.deepEqual(await tapeRows(page), [tradeRow(5), tradeRow(4), divider, tradeRow(3), tradeRow(2), tradeRow(1)]);
    assert.equal(await button(), null);
  });
});
