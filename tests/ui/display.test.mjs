// The display options: the tape's minimum size and large prints, tape colours, the Flow columns
// of the ladder, the Display group of the settings dialog and what the page restores at load.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, emit, emitOverFrames, settled, calls, depthUpdate, level, wholeTape, tapeHoles, INITIAL_DISPLAY } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const tape = (page) =>
  page.evaluate(() =>
    Array.from(document.getElementById('tas-body').rows).map((tr) => ({
      cls: tr.className,
      cells: Array.from(tr.cells).map((c) => c.textContent),
    }))
  );

async function trades(page, list) {
  await page.evaluate((l) => window.__fake.emitMany('trade-update', l), list);
  await settled(page);
}

const tr = (time, price, size, extra = {}) => ({ time, price, size, exchange: 'ARCA', ...extra });

// ---- Tape: minimum size, large prints, colours ----

test('the minimum hides smaller trades and shows equal ones; the threshold marks equal and larger ones', async (t) => {
  const cases = [
    // [name, display options, sizes sent, [size, large] shown newest first]
    ['minimum 100, threshold 500', { tape_min: 100, large_print: 500 }, [99, 100, 499, 500, 501, 0], [[501, true], [500, true], [499, false], [100, false]]],
    ['defaults: everything shown, 10,000 and up large', {}, [0, 1, 9999, 10000], [[10000, true], [9999, false], [1, false], [0, false]]],
    ['threshold 0 marks nothing', { large_print: 0 }, [0, 1000000], [[1000000, false], [0, false]]],
    ['minimum above the threshold', { tape_min: 300, large_print: 200 }, [250, 300], [[300, true]]],
  ];
  for (const [name, display, sizes, want] of cases) {
    await t.test(name, async () => {
      await withPage({ display }, async (page) => {
        await trades(page, sizes.map((s, i) => tr('t' + i, 10, s)));
        const rows = await tape(page);
        assert.deepEqual(
          rows.map((r) => [Number(r.cells[2]), r.cls.split(' ').includes('tas-large')]),
          want
        );
        // The tick class stays the row's first class, large or not.
        for (const r of rows) assert.equal(r.cls.split(' ')[0], 'tas-flat');
      });
    });
  }
});

test('a hidden trade still counts for the tick of the next shown one', async () => {
  await withPage({ display: { tape_min: 100 } }, async (page) => {
    await trades(page, [
      tr('a', 10.0, 200), // first: flat
      tr('b', 11.0, 50), // hidden
      tr('c', 11.0, 200), // same price as the hidden one: flat (against the shown 10.00 it would be up)
      tr('d', 12.0, 10), // hidden
      tr('e', 11.5, 300), // below the hidden 12.00: down (against the shown 11.00 it would be up)
    ]);
    assert.deepEqual(
      (await tape(page)).map((r) => [r.cells[0], r.cls]),
      [
        ['e', 'tas-down'],
        ['c', 'tas-flat'],
        ['a', 'tas-flat'],
      ]
    );
  });
});

test("a trade's quote decides its colour; without one the tick rule does", async () => {
  await withPage({ display: { tape_colours: 'quote' } }, async (page) => {
    await trades(page, [
      tr('a', 10.0, 100, { quote: 'up' }), // first trade, yet at the ask
      tr('b', 10.5, 100, { quote: 'down' }), // higher, yet at the bid
      tr('c', 9.0, 100, { quote: 'flat' }), // lower, inside the spread
      tr('d', 9.5, 20000, { quote: 'down' }),
      tr('e', 9.6, 100), // no quote: tick against 9.5
    ]);
    assert.deepEqual(
      (await tape(page)).map((r) => [r.cells[0], r.cls]),
      [
        ['e', 'tas-up'],
        ['d', 'tas-down tas-large'],
        ['c', 'tas-flat'],
        ['b', 'tas-down'],
        ['a', 'tas-up'],
      ]
    );
  });
});

test('a large print is bold on the full-strength colour, an ordinary one on 40 %', async () => {
  await withPage({ display: { large_print: 1000 } }, async (page) => {
    await trades(page, [tr('a', 10, 100), tr('b', 11, 1000), tr('c', 10, 5000), tr('d', 11, 999)]);
    const styles = await page.evaluate(() =>
      Array.from(document.querySelectorAll('#tas-body tr')).map((row) => {
        const cs = getComputedStyle(row.cells[2]);
        return [row.cells[0].textContent, cs.backgroundColor, cs.fontWeight];
      })
    );
    assert.deepEqual(styles, [
      ['d', 'rgba(0, 200, 80, 0.4)', '400'],
      ['c', 'rgb(220, 50, 50)', '700'],
      ['b', 'rgb(0, 200, 80)', '700'],
      ['a', 'rgba(0, 0, 0, 0)', '400'],
    ]);
  });
});

// ---- Settings dialog: the Display group ----

async function openDialog(page) {
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-overlay:not(.hidden)');
}

const isOpen = (page) => page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));

const fieldErrors = (page) =>
  page.evaluate(() =>
    ['settings-tape-min-error', 'settings-large-print-error', 'settings-tape-colours-error', 'settings-tape-rows-error', 'settings-high-contrast-error'].map(
      (id) => document.getElementById(id).textContent
    )
  );

test('the dialog holds the connection fields, then a group "Display" filled from get_display', async () => {
  await withPage({ display: { tape_min: 250, large_print: 0, tape_colours: 'quote' } }, async (page) => {
    await openDialog(page);
    const body = await page.evaluate(() => {
      const out = [];
      const walk = (el) => {
        for (const c of el.children) {
          if (c.matches('label, .modal-group-header')) out.push(c.className + ': ' + c.textContent);
          else if (c.matches('input, select')) out.push(c.tagName.toLowerCase() + '#' + c.id);
          else if (!c.matches('button, .modal-error')) walk(c);
        }
      };
      walk(document.querySelector('.modal-body'));
      return out;
    });
    assert.deepEqual(body, [
      'modal-label: L2 WebSocket URL',
      'input#settings-remote',
      'modal-label: LULD WebSocket URL',
      'input#settings-luld',
      'modal-label: API Key',
      'input#settings-apikey',
      'modal-group-header: Display',
      'modal-label: Tape minimum size',
      'input#settings-tape-min',
      'modal-label: Large print size',
      'input#settings-large-print',
      'modal-label: Tape rows',
      'input#settings-tape-rows',
      'modal-label: Tape colours',
      'select#settings-tape-colours',
      'modal-label modal-check: High contrast',
    ]);
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('settings-tape-min').value,
        document.getElementById('settings-large-print').value,
        document.getElementById('settings-tape-colours').value,
        Array.from(document.getElementById('settings-tape-colours').options).map((o) => o.value + '=' + o.textContent),
      ]),
      ['250', '0', 'quote', ['tick=tick', 'quote=quote']]
    );
    // Opening asks the back end only for the connection settings.
    assert.deepEqual(
      (await calls(page)).map((c) => c.name),
      ['get_state', 'get_display', 'get_alerts', 'get_settings']
    );
  });
});

test('the whole dialog fits a low window: Save stays on screen', async () => {
  await withPage({ viewport: { width: 500, height: 300 } }, async (page) => {
    await openDialog(page);
    const save = await page.evaluate(() => document.getElementById('settings-save').getBoundingClientRect().toJSON());
    assert.ok(save.top >= 0 && save.bottom <= 300, JSON.stringify(save));
  });
});

test('Save sends the display options after the connection settings; they apply to the next trades', async () => {
  await withPage({ replies: { save_display: 'hold' } }, async (page) => {
    await trades(page, [tr('before', 10, 10)]);
    await openDialog(page);
    await page.fill('#settings-tape-min', ' 50 ');
    await page.fill('#settings-large-print', '0');
    await page.selectOption('#settings-tape-colours', 'quote');
    await page.click('#settings-save');
    await settled(page);
    assert.deepEqual(
      (await calls(page)).slice(-2).map((c) => c.name),
      ['save_settings', 'save_display']
    );
    assert.deepEqual((await calls(page, 'save_display'))[0].args, { tape_min: 50, large_print: 0, tape_colours: 'quote', tape_rows: 200, high_contrast: false });
    assert.equal(await isOpen(page), true);
    // Until the back end has saved them, the old options hold.
    await trades(page, [tr('old-options', 10, 20000)]);
    await page.evaluate(() =>
      window.__fake.settle('save_display', { value: { tape_min: 50, large_print: 0, tape_colours: 'quote', flow: false, last_symbol: null } })
    );
    await settled(page);
    assert.equal(await isOpen(page), false);
    await page.mouse.move(100, 200);
    await trades(page, [tr('hidden', 10, 49), tr('shown', 10, 50), tr('not-large', 10, 20000)]);
    assert.deepEqual(
      (await tape(page)).map((r) => [r.cells[0], r.cls]),
      [
        ['not-large', 'tas-flat'],
        ['shown', 'tas-flat'],
        ['old-options', 'tas-flat tas-large'],
        ['before', 'tas-flat'],
      ]
    );
    // Opened again, the dialog shows the saved options.
    await openDialog(page);
    assert.deepEqual(
      await page.evaluate(() => ['settings-tape-min', 'settings-large-print', 'settings-tape-colours'].map((id) => document.getElementById(id).value)),
      ['50', '0', 'quote']
    );
  });
});

test('Save with the display options unchanged saves only the connection settings', async () => {
  await withPage({ display: { tape_min: 5, large_print: 0, tape_colours: 'quote' } }, async (page) => {
    await openDialog(page);
    await page.fill('#settings-tape-min', '05');
    await page.click('#settings-save');
    await settled(page);
    assert.equal(await isOpen(page), false);
    assert.deepEqual((await calls(page)).slice(-1).map((c) => c.name), ['save_settings']);
    await openDialog(page);
    await page.selectOption('#settings-tape-colours', 'tick');
    await page.click('#settings-save');
    await settled(page);
    assert.deepEqual((await calls(page, 'save_display')).map((c) => c.args), [{ tape_min: 5, large_print: 0, tape_colours: 'tick', tape_rows: 200, high_contrast: false }]);
  });
});

test('anything but a whole number in its range is refused next to its field and nothing is saved', async (t) => {
  const MUST = ' must be a whole number, 0 or more';
  const ROWS = 'Tape rows must be a whole number from 50 to 10000';
  const cases = [
    // [field, typed, message]
    ['settings-tape-min', '-1', 'Tape minimum size' + MUST],
    ['settings-tape-min', '1.5', 'Tape minimum size' + MUST],
    ['settings-tape-min', '', 'Tape minimum size' + MUST],
    ['settings-tape-min', '1e3', 'Tape minimum size' + MUST],
    ['settings-large-print', 'abc', 'Large print size' + MUST],
    ['settings-large-print', '+5', 'Large print size' + MUST],
    ['settings-large-print', '99999999999999999999', 'Large print size is too large'],
    ['settings-tape-rows', '49', ROWS, '50'],
    ['settings-tape-rows', '10001', ROWS, '10000'],
    ['settings-tape-rows', '0', ROWS, '50'],
    ['settings-tape-rows', '99999999999999999999', ROWS, '10000'],
    ['settings-tape-rows', '500.0', ROWS, '500'],
  ];
  const FIELDS = ['settings-tape-min', 'settings-large-print', 'settings-tape-colours', 'settings-tape-rows', 'settings-high-contrast'];
  for (const [field, typed, message, corrected = '7'] of cases) {
    await t.test(`${field} "${typed}"`, async () => {
      await withPage({}, async (page) => {
        await openDialog(page);
        await page.fill('#' + field, typed);
        await page.click('#settings-save');
        await settled(page);
        assert.deepEqual((await calls(page)).map((c) => c.name), ['get_state', 'get_display', 'get_alerts', 'get_settings']);
        assert.equal(await isOpen(page), true);
        assert.equal(await page.evaluate(() => document.activeElement.id), field);
        const errors = await fieldErrors(page);
        assert.deepEqual(errors, FIELDS.map((f) => (f === field ? message : '')));
        assert.deepEqual(await page.evaluate(() => window.__fake.alerts), []);
        assert.equal(await page.isDisabled('#settings-save'), false);

        // Corrected: saved, and the message is gone.
        await page.fill('#' + field, corrected);
        await page.click('#settings-save');
        await settled(page);
        assert.deepEqual(await fieldErrors(page), ['', '', '', '', '']);
        const saved = await calls(page, 'save_display');
        assert.equal(saved.length, 1);
        assert.equal(saved[0].args[{ 'settings-tape-min': 'tape_min', 'settings-large-print': 'large_print', 'settings-tape-rows': 'tape_rows' }[field]], Number(corrected));
        assert.equal(await isOpen(page), false);
      });
    });
  }
});

test('both fields wrong: both say so, the first has the focus', async () => {
  await withPage({}, async (page) => {
    await openDialog(page);
    await page.fill('#settings-tape-min', 'x');
    await page.fill('#settings-large-print', '-3');
    await page.click('#settings-save');
    await settled(page);
    const errors = await fieldErrors(page);
    assert.ok(errors[0] && errors[1], JSON.stringify(errors));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-tape-min');
    assert.deepEqual(await calls(page, 'save_settings'), []);
    // Cancel and reopen: the saved values again, no messages.
    await page.click('#settings-cancel');
    await openDialog(page);
    assert.deepEqual(await fieldErrors(page), ['', '', '', '', '']);
    assert.equal(await page.inputValue('#settings-tape-min'), '0');
  });
});

test("the back end's refusal of a display option is shown next to the field it names", async (t) => {
  const cases = [
    ['large_print: must not exceed 1000000000', 1],
    ['tape_colours: unknown value', 2],
    ['tape_rows must be a whole number from 50 to 10000', 3],
  ];
  for (const [refusal, index] of cases) {
    await t.test(refusal, async () => {
      await withPage({ replies: { save_display: { error: refusal } } }, async (page) => {
        await openDialog(page);
        await page.fill('#settings-tape-min', '5');
        await page.click('#settings-save');
        await settled(page);
        const want = ['', '', '', '', ''];
        want[index] = refusal;
        assert.deepEqual(await fieldErrors(page), want);
        assert.equal(await isOpen(page), true);
        assert.deepEqual(await page.evaluate(() => window.__fake.alerts), []);
        // Not saved: the tape keeps its minimum of 0. (Cancel sits over the tape: the pointer
        // goes to the ladder, or the tape would hold the trade.)
        await page.click('#settings-cancel');
        await page.mouse.move(100, 200);
        await trades(page, [tr('small', 10, 1)]);
        assert.equal((await tape(page)).length, 1);
      });
    });
  }
});

test('a refused connection setting saves no display option', async () => {
  await withPage({ replies: { save_settings: { error: 'L2 WebSocket URL: invalid URL: no scheme' } } }, async (page) => {
    await openDialog(page);
    await page.fill('#settings-tape-min', '5');
    await page.click('#settings-save');
    await settled(page);
    assert.deepEqual(await calls(page, 'save_display'), []);
    assert.equal(await isOpen(page), true);
  });
});

test('- and + typed in the display fields are typed, not depth changes', async () => {
  await withPage({}, async (page) => {
    await openDialog(page);
    for (const id of ['settings-tape-min', 'settings-large-print']) {
      await page.fill('#' + id, '');
      await page.focus('#' + id);
      await page.keyboard.type('-=+');
      assert.equal(await page.inputValue('#' + id), '-=+');
    }
    assert.equal(await page.textContent('#depth-value'), '15');
  });
});

// ---- Page load ----

test('page load: the last symbol waits in the field unless a session runs; Flow as saved', async (t) => {
  const cases = [
    // [name, state, display, field, flow checked]
    ['last symbol, not connected', {}, { last_symbol: 'MSFT' }, 'MSFT', false],
    ['no last symbol', {}, { last_symbol: null }, '', false],
    ['a session from the command line keeps its symbol', { symbol: 'ABAT', connected: true }, { last_symbol: 'MSFT' }, 'ABAT', false],
    ['Flow saved on', {}, { flow: true }, '', true],
  ];
  for (const [name, state, display, field, flow] of cases) {
    await t.test(name, async () => {
      await withPage({ state, display }, async (page) => {
        assert.equal(await page.inputValue('#symbol-input'), field);
        assert.equal(await page.isChecked('#flow-checkbox'), flow);
        assert.equal(await page.locator('#book-fixed-table th').count(), flow ? 9 : 7);
        assert.deepEqual((await calls(page)).map((c) => c.name), ['get_state', 'get_display', 'get_alerts']);
        assert.equal(await page.textContent('#status-text'), state.connected ? state.symbol : 'Disconnected');
      });
    });
  }
});

test('a failing get_display is logged and leaves the defaults', async () => {
  await withPage({ replies: { get_display: { error: 'display unavailable' } } }, async (page) => {
    assert.deepEqual(await page.evaluate(() => window.__fake.consoleErrors), ['get_display failed: display unavailable']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'symbol-input');
    await trades(page, [tr('a', 10, 0), tr('b', 10, 10000)]);
    assert.deepEqual((await tape(page)).map((r) => r.cls), ['tas-flat tas-large', 'tas-flat']);
  });
});

// ---- Flow columns ----

const FLOW_BOOK = depthUpdate({
  bids: [level(10.0, [['NSDQ', 1500], ['ARCA', 200]]), level(9.99, [['EDGX', 300]]), level(9.98, [['IEX', 10]]), level(9.97, [['IEX', 5]])],
  asks: [level(10.01, [['ARCA', 400]]), level(10.02, [['NSDQ', 500]]), level(10.03, [['EDGX', 600]])],
  bid_flow: [1200, -800, 0, null],
  ask_flow: [-1500000, 999, 1000000],
});

const ladder = (page) =>
  page.evaluate(() =>
    Array.from(document.getElementById('book-body').rows).map((row) =>
      Array.from(row.cells).map((c) => (c.className ? c.className + ':' : '') + c.textContent)
    )
  );

test('Flow adds a change column on each outer edge, with signs, classes and amounts', async () => {
  await withPage({}, async (page) => {
    assert.equal(await page.isChecked('#flow-checkbox'), false);
    await page.click('#flow-checkbox');
    assert.deepEqual(await calls(page, 'set_flow'), [{ name: 'set_flow', args: { on: true } }]);
    await emit(page, 'depth-update', FLOW_BOOK);
    assert.deepEqual(
      await page.evaluate(() => Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => c.textContent)),
      ['\u03945s', 'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', '\u03945s']
    );
    assert.deepEqual(await ladder(page), [
      ['flow-cell flow-add:+1.2K', 'bid-size:1500', 'NSDQ', 'bid-price:10.00', '\u2502', 'ask-price:10.01', 'ARCA', 'ask-size:400', 'flow-cell flow-pull:\u22121.5M'],
      ['flow-cell:', 'bid-size:200', 'ARCA', 'bid-price:', '\u2502', 'ask-price:', '', 'ask-size:', 'flow-cell:'],
      ['flow-cell flow-pull:\u2212800', 'bid-size:300', 'EDGX', 'bid-price:9.99', '\u2502', 'ask-price:10.02', 'NSDQ', 'ask-size:500', 'flow-cell flow-add:+999'],
      ['flow-cell:', 'bid-size:10', 'IEX', 'bid-price:9.98', '\u2502', 'ask-price:10.03', 'EDGX', 'ask-size:600', 'flow-cell flow-add:+1.0M'],
      ['flow-cell:', 'bid-size:5', 'IEX', 'bid-price:9.97', '\u2502', 'ask-price:', '', 'ask-size:', 'flow-cell:'],
    ]);
    const look = await page.evaluate(() => {
      const rows = document.getElementById('book-body').rows;
      const cs = (r, c) => getComputedStyle(rows[r].cells[c]);
      return {
        add: cs(0, 0).color,
        pull: cs(0, 8).color,
        // The bands stay on the other cells.
        band0: cs(0, 1).backgroundColor,
        band1: cs(2, 7).backgroundColor,
        sizeColour: cs(0, 1).color,
        venueSize: cs(0, 2).fontSize,
        sepAlign: cs(0, 4).textAlign,
      };
    });
    assert.deepEqual(look, {
      add: 'rgb(0, 200, 80)',
      pull: 'rgb(220, 50, 50)',
      band0: 'rgb(47, 151, 85)',
      band1: 'rgb(56, 94, 199)',
      sizeColour: 'rgb(0, 0, 0)',
      venueSize: '11px',
      sepAlign: 'center',
    });
    // The header's columns stay over the ladder's.
    const widths = await page.evaluate(() => [
      Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => Math.round(c.getBoundingClientRect().width)),
      Array.from(document.querySelector('#book-body tr').cells).map((c) => Math.round(c.getBoundingClientRect().width)),
    ]);
    assert.deepEqual(widths[0], widths[1]);

    await page.click('#flow-checkbox');
    assert.deepEqual((await calls(page, 'set_flow')).map((c) => c.args), [{ on: true }, { on: false }]);
    // Off at once: the last book again without the columns.
    assert.equal(await page.locator('#book-fixed-table th').count(), 7);
    assert.deepEqual((await ladder(page))[0], ['bid-size:1500', 'NSDQ', 'bid-price:10.00', '\u2502', 'ask-price:10.01', 'ARCA', 'ask-size:400']);
    assert.deepEqual(page.errors, []);
  });
});

test('with Flow off, changes in a payload are not shown', async () => {
  await withPage({}, async (page) => {
    await emit(page, 'depth-update', FLOW_BOOK);
    assert.equal(await page.locator('#book-body .flow-cell').count(), 0);
    assert.equal((await ladder(page))[0].length, 7);
  });
});

// The ladder's column widths of the page before Flow existed, measured in this browser: a one
// level book, header cells and row cells alike.
const WIDTHS_BEFORE_FLOW = {
  500: [26.140625, 26.140625, 74.609375, 5.171875, 74.609375, 26.140625, 26.1875],
  600: [50.640625, 50.640625, 74.609375, 7.171875, 74.609375, 50.640625, 50.6875],
  760: [101.53125, 73.328125, 78.96875, 11.265625, 78.96875, 73.328125, 101.609375],
  1200: [187.625, 135.5, 145.921875, 20.828125, 145.921875, 135.5, 187.703125],
};

test('with Flow off the ladder has the columns and widths it had before Flow, also after Flow was on', async (t) => {
  const book = depthUpdate({ bids: [level(12.34, [['NSDQ', 100], ['ARCA', 200]])], asks: [level(12.35, [['EDGX', 300]])] });
  const measure = (page) =>
    page.evaluate(() => ({
      head: Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => c.getBoundingClientRect().width),
      row: Array.from(document.querySelector('#book-body tr').cells).map((c) => c.getBoundingClientRect().width),
      cols: Array.from(document.querySelectorAll('#book-table col, #book-fixed-table col')).map((c) => c.className),
    }));
  for (const [width, want] of Object.entries(WIDTHS_BEFORE_FLOW)) {
    await t.test(`${width} px`, async () => {
      await withPage({ viewport: { width: Number(width), height: 400 } }, async (page) => {
        await emit(page, 'depth-update', book);
        const cols = ['cg-size', 'cg-exch', 'cg-price', 'cg-sep', 'cg-price', 'cg-exch', 'cg-size'];
        const close = (got) => got.every((w, i) => Math.abs(w - want[i]) < 0.02) && got.length === want.length;
        const before = await measure(page);
        assert.ok(close(before.head) && close(before.row), JSON.stringify(before));
        assert.deepEqual(before.cols, [...cols, ...cols]);
        await page.click('#flow-checkbox');
        await emit(page, 'depth-update', { ...book, bid_flow: [5], ask_flow: [-5] });
        await page.click('#flow-checkbox');
        await emit(page, 'depth-update', book);
        assert.deepEqual(await measure(page), before);
      });
    });
  }
});

// ---- Totals columns ----

const TOTALS_BOOK = depthUpdate({
  bids: [level(10.0, [['NSDQ', 1500], ['ARCA', 200]]), level(9.99, [['EDGX', 3400]])],
  asks: [level(10.01, [['ARCA', 400]]), { price: 10.02, total_size: 1234567, exchanges: [['NSDQ', 1234567]] }],
  bid_flow: [100, -5],
  ask_flow: [0, 7],
});

const totalBars = (page) =>
  page.evaluate(() =>
    Array.from(document.querySelectorAll('#book-body td.bid-total, #book-body td.ask-total')).map((c) => c.style.getPropertyValue('--bar'))
  );

// The toolbar has room for the Totals checkbox from 800 px.
const WIDE = { viewport: { width: 1000, height: 450 } };

test('Totals adds a total column beside each size, on the first sub-row, digits grouped, with a bar against the largest', async () => {
  await withPage(WIDE, async (page) => {
    await page.click('#totals-checkbox');
    assert.deepEqual(await calls(page, 'set_totals'), [{ name: 'set_totals', args: { on: true } }]);
    await emit(page, 'depth-update', TOTALS_BOOK);
    const heads = () => page.evaluate(() => Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => c.textContent));
    assert.deepEqual(await heads(), ['Total', 'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', 'Total']);
    assert.deepEqual(await ladder(page), [
      ['bid-total:1,700', 'bid-size:1500', 'NSDQ', 'bid-price:10.00', '\u2502', 'ask-price:10.01', 'ARCA', 'ask-size:400', 'ask-total:400'],
      ['bid-total:', 'bid-size:200', 'ARCA', 'bid-price:', '\u2502', 'ask-price:', '', 'ask-size:', 'ask-total:'],
      ['bid-total:3,400', 'bid-size:3400', 'EDGX', 'bid-price:9.99', '\u2502', 'ask-price:10.02', 'NSDQ', 'ask-size:1234567', 'ask-total:1,234,567'],
    ]);
    // Bars in row order, bid then ask: against 1,234,567, the largest on both sides.
    assert.deepEqual(await totalBars(page), ['0%', '0%', '0%', '0%', '0%', '100%']);
    // The largest goes: the others are measured against what is left.
    await emit(page, 'depth-update', depthUpdate({ bids: [level(10.0, [['NSDQ', 1500], ['ARCA', 500]]), level(9.99, [['EDGX', 500]])], asks: [level(10.01, [['ARCA', 1000]])] }));
    assert.deepEqual(await totalBars(page), ['100%', '50%', '0%', '0%', '25%', '0%']);
    const look = await page.evaluate(() => {
      const cell = document.querySelector('#book-body td.bid-total');
      const cs = getComputedStyle(cell);
      return { bg: cs.backgroundColor, image: cs.backgroundImage.startsWith('linear-gradient'), align: cs.textAlign };
    });
    assert.deepEqual(look, { bg: 'rgb(14, 14, 14)', image: true, align: 'right' });
    // The header's columns stay over the ladder's.
    const widths = await page.evaluate(() => [
      Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => Math.round(c.getBoundingClientRect().width)),
      Array.from(document.querySelector('#book-body tr').cells).map((c) => Math.round(c.getBoundingClientRect().width)),
    ]);
    assert.deepEqual(widths[0], widths[1]);
    await page.click('#totals-checkbox');
    assert.deepEqual((await calls(page, 'set_totals')).map((c) => c.args), [{ on: true }, { on: false }]);
    assert.equal(await page.locator('#book-fixed-table th').count(), 7);
    assert.equal(await page.locator('#book-body td.bid-total').count(), 0);
    assert.deepEqual(page.errors, []);
  });
});

test('Totals and Flow together: Flow on the outer edges, totals inside them, whichever came first', async (t) => {
  const want = ['flow-cell flow-add:+100', 'bid-total:1,700', 'bid-size:1500', 'NSDQ', 'bid-price:10.00', '\u2502', 'ask-price:10.01', 'ARCA', 'ask-size:400', 'ask-total:400', 'flow-cell:'];
  for (const order of [['#flow-checkbox', '#totals-checkbox'], ['#totals-checkbox', '#flow-checkbox']]) {
    await t.test(order.join(' then '), async () => {
      await withPage(WIDE, async (page) => {
        for (const box of order) await page.click(box);
        await emit(page, 'depth-update', TOTALS_BOOK);
        assert.deepEqual(
          await page.evaluate(() => Array.from(document.querySelectorAll('#book-fixed-table th')).map((c) => c.textContent)),
          ['\u03945s', 'Total', 'Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size', 'Total', '\u03945s']
        );
        assert.deepEqual((await ladder(page))[0], want);
        const cs = await page.evaluate(() => {
          const cells = document.querySelector('#book-body tr').cells;
          return Array.from(cells).map((c) => getComputedStyle(c).textAlign + ' ' + getComputedStyle(c).fontSize);
        });
        assert.deepEqual(cs, ['right 11px', 'right 11px', 'right 13px', 'right 11px', 'right 13px', 'center 13px', 'left 13px', 'left 11px', 'left 13px', 'left 11px', 'left 11px']);
      });
    });
  }
});

test('Totals is restored from the saved options, also in a window too narrow for its checkbox', async () => {
  await withPage({ display: { totals: true } }, async (page) => {
    assert.equal(await page.isChecked('#totals-checkbox'), true);
    assert.equal(await page.isVisible('#totals-checkbox'), false);
    await emit(page, 'depth-update', TOTALS_BOOK);
    assert.equal(await page.locator('#book-body td.bid-total').count(), 3);
    assert.deepEqual(await calls(page, 'set_totals'), []);
  });
});

// ---- High contrast ----

// Every text cell of the ladder and the tape with its contrast ratio against what is behind it:
// its own and its ancestors' background colours laid over one another (the ladder's bands are
// opaque, the tape's tints are not).
const contrasts = (page) =>
  page.evaluate(() => {
    const rgba = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      const [r, g, b, a = '1'] = m[1].split(',').map((x) => x.trim());
      return [Number(r), Number(g), Number(b), Number(a)];
    };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const behind = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = rgba(getComputedStyle(e).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] === 1) break;
      }
      let colour = [255, 255, 255, 1];
      for (let i = layers.length - 1; i >= 0; i--) colour = over(layers[i], colour);
      return colour;
    };
    const lum = (c) =>
      [0, 1, 2]
        .map((i) => c[i] / 255)
        .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
        .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => {
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    return Array.from(document.querySelectorAll('#book-body td, #tas-body td'))
      .filter((td) => td.textContent.trim() !== '')
      .map((td) => {
        const bg = behind(td);
        return { text: td.textContent, row: td.parentElement.className, ratio: ratio(over(rgba(getComputedStyle(td).color), bg), bg) };
      });
  });

// A level on each of the six bands, with two venues each, and a tape of every kind of row.
const BANDED = depthUpdate({
  bids: [0, 1, 2, 3, 4, 5].map((i) => level(10 - i / 100, [['NSDQ', 100 + i], ['ARCA', 50]])),
  asks: [0, 1, 2, 3, 4, 5].map((i) => level(10.01 + i / 100, [['EDGX', 200 + i], ['IEX', 20]])),
});
const TAPE_KINDS = [tr('a', 10, 100), tr('b', 10.01, 100), tr('c', 10.0, 100), tr('d', 10.0, 100), tr('e', 10.02, 20000), tr('f', 10.0, 20000)];

test('high contrast puts every text on the bands and the tape\'s tints at 4.5:1 or more; off, the look stays', async (t) => {
  for (const on of [false, true]) {
    await t.test(on ? 'on' : 'off', async () => {
      await withPage({ display: { high_contrast: on, flow: true, totals: true } }, async (page) => {
        await emit(page, 'depth-update', BANDED);
        await trades(page, TAPE_KINDS);
        const cells = await contrasts(page);
        assert.ok(cells.length > 6 * 2 * 6, 'cells ' + cells.length);
        const low = cells.filter((c) => c.ratio < 4.5);
        if (on) {
          assert.deepEqual(low, []);
        } else {
          // The usual look: venues in grey on the bands, black on cobalt and orchid.
          assert.ok(low.some((c) => c.text === 'NSDQ' && c.row === 'price-color-1'), JSON.stringify(low.slice(0, 5)));
          assert.ok(low.some((c) => c.row.startsWith('tas-up')), JSON.stringify(low.slice(0, 5)));
        }
      });
    });
  }
});

test('high contrast is switched in the dialog and saved with the display options', async () => {
  await withPage({}, async (page) => {
    await openDialog(page);
    assert.equal(await page.isChecked('#settings-high-contrast'), false);
    await page.check('#settings-high-contrast');
    await page.click('#settings-save');
    await settled(page);
    assert.equal((await calls(page, 'save_display'))[0].args.high_contrast, true);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('high-contrast')), true);
    await openDialog(page);
    assert.equal(await page.isChecked('#settings-high-contrast'), true);
  });
});

// ---- A tape that can be read ----

const newButton = (page) =>
  page.evaluate(() => {
    const b = document.getElementById('tas-new-btn');
    return b.getBoundingClientRect().width > 0 ? b.textContent : null;
  });

const priceOf = (i) => 10 + (i % 5) * 0.01;

function numbered(from, to) {
  const list = [];
  for (let i = from; i <= to; i++) list.push(tr('n' + i, priceOf(i), i));
  return list;
}

// Times of the tape rows after trades 1..n: newest first, at most 200.
function expectedTimes(n) {
  const out = [];
  for (let i = n; i >= Math.max(1, n - 199); i--) out.push('n' + i);
  return out;
}

const overFrames = (page, list, batch) => emitOverFrames(page, 'trade-update', list, batch);

const times = async (page) => (await tape(page)).map((r) => r.cells[0]);

test('under the pointer the tape holds still, counts what waits, and goes on when the pointer leaves', async () => {
  await withPage({ viewport: { width: 760, height: 450 } }, async (page) => {
    await overFrames(page, numbered(1, 30), 10);
    assert.equal(await newButton(page), null);
    await page.hover('#tas-scroll');
    await overFrames(page, numbered(31, 45), 5);
    assert.deepEqual(await times(page), expectedTimes(30));
    assert.equal(await newButton(page), '15 new \u25B2');
    await page.mouse.move(100, 200);
    await settled(page);
    assert.deepEqual(await times(page), expectedTimes(45));
    assert.equal(await newButton(page), null);
    // Ticks were fixed as the trades arrived, in order.
    const rows = await tape(page);
    assert.equal(rows[0].cls, priceOf(45) > priceOf(44) ? 'tas-up' : priceOf(45) < priceOf(44) ? 'tas-down' : 'tas-flat');
  });
});

test('scrolled away the tape holds far beyond its cap without building rows; the button returns to the live top', async () => {
  await withPage({ viewport: { width: 760, height: 450 } }, async (page) => {
    await overFrames(page, numbered(1, 200), 50);
    await page.evaluate(() => {
      for (const row of document.getElementById('tas-body').rows) row.__seen = true;
      document.getElementById('tas-scroll').scrollTop = 600;
    });
    await settled(page);
    await overFrames(page, numbered(201, 650), 30);
    assert.deepEqual(await times(page), expectedTimes(200));
    assert.equal(await page.evaluate(() => document.getElementById('tas-scroll').scrollTop), 600);
    assert.equal(await newButton(page), '450 new \u25B2');
    assert.equal(await page.evaluate(() => document.getElementById('tas-body').rows.length), 200);

    // Leaving the tape while scrolled away keeps it held.
    await page.hover('#tas-scroll');
    await page.mouse.move(100, 200);
    await settled(page);
    assert.deepEqual(await times(page), expectedTimes(200));

    await page.click('#tas-new-btn');
    await settled(page);
    assert.equal(await page.evaluate(() => document.getElementById('tas-scroll').scrollTop), 0);
    assert.deepEqual(await times(page), expectedTimes(650));
    assert.equal(await newButton(page), null);
    assert.equal(await page.evaluate(() => Array.from(document.getElementById('tas-body').rows).filter((r) => !r.__seen).length), 0);

    // Asked for the live tape, it stays live under the pointer.
    await trades(page, numbered(651, 652));
    assert.deepEqual((await times(page)).slice(0, 2), ['n652', 'n651']);
    assert.deepEqual(page.errors, []);
  });
});

test('scrolling back to the top with the pointer elsewhere goes live again', async () => {
  await withPage({ viewport: { width: 760, height: 450 } }, async (page) => {
    await overFrames(page, numbered(1, 100), 50);
    await page.evaluate(() => {
      document.getElementById('tas-scroll').scrollTop = 300;
    });
    await settled(page);
    await trades(page, numbered(101, 103));
    assert.equal(await newButton(page), '3 new \u25B2');
    await page.evaluate(() => {
      document.getElementById('tas-scroll').scrollTop = 0;
    });
    await page.waitForFunction(() => document.querySelector('#tas-body tr').cells[0].textContent === 'n103');
    assert.deepEqual(await times(page), expectedTimes(103));
    assert.equal(await newButton(page), null);
  });
});

const timesOf = (n, rows) => {
  const out = [];
  for (let i = n; i > Math.max(0, n - rows); i--) out.push('n' + i);
  return out;
};

const allTimes = async (page) => {
  const rows = await wholeTape(page);
  assert.equal(await tapeHoles(page, rows), null);
  return rows.map((r) => r.cells[0]);
};

test('the tape keeps as many rows as the tape length says, held or live, and a shorter length drops the oldest', async (t) => {
  for (const rows of [50, 1000]) {
    await t.test(`${rows} rows`, async () => {
      await withPage({ display: { tape_rows: rows }, viewport: { width: 760, height: 450 } }, async (page) => {
        await overFrames(page, numbered(1, rows + 30), 100);
        assert.deepEqual(await allTimes(page), timesOf(rows + 30, rows));
        // Held, the tape waits for 1072 trades and shows as many of the newest as it keeps.
        await page.hover('#tas-scroll');
        await overFrames(page, numbered(rows + 31, rows + 1102), 100);
        assert.equal(await newButton(page), '1072 new \u25B2');
        await page.mouse.move(100, 200);
        await settled(page);
        assert.deepEqual(await allTimes(page), timesOf(rows + 1102, rows));
      });
    });
  }
  await t.test('1000 rows, then 60', async () => {
    await withPage({ display: { tape_rows: 1000 }, replies: { save_display: { value: { ...INITIAL_DISPLAY, tape_rows: 60 } } } }, async (page) => {
      await overFrames(page, numbered(1, 300), 100);
      await openDialog(page);
      assert.equal(await page.inputValue('#settings-tape-rows'), '1000');
      await page.fill('#settings-tape-rows', '60');
      await page.click('#settings-save');
      await settled(page);
      assert.equal((await calls(page, 'save_display'))[0].args.tape_rows, 60);
      await page.mouse.move(100, 200);
      await trades(page, numbered(301, 302));
      assert.deepEqual(await allTimes(page), timesOf(302, 60));
    });
  });
});

// What a row of the tape shows at a place of the scroll box: the row under a point `dy` below
// the sticky header, as the trader sees it, and how many rows there are.
const rowInView = (page, dy) =>
  page.evaluate((d) => {
    const s = document.getElementById('tas-scroll');
    const head = document.querySelector('#tas-table thead').getBoundingClientRect();
    const x = s.getBoundingClientRect().left + 10;
    const tr = document.elementFromPoint(x, head.bottom + d).closest('tr');
    return { time: tr.cells[0].textContent, rows: document.getElementById('tas-body').rows.length };
  }, dy);

test('a held 10,000-row tape shows every row as the trader scrolls, from a window of at most 200 rows', async () => {
  await withPage({ display: { tape_rows: 10000 }, viewport: { width: 760, height: 450 } }, async (page) => {
    await overFrames(page, numbered(1, 10030), 500);
    assert.deepEqual(await rowInView(page, 5), { time: 'n10030', rows: 200 });
    const box = await page.evaluate(() => {
      const s = document.getElementById('tas-scroll');
      return { height: s.scrollHeight, view: s.clientHeight };
    });
    // The scrollbar is the whole tape's: 10,000 rows of 18 px under the header.
    assert.ok(Math.abs(box.height - 10000 * 18 - 20) <= 3, String(box.height));

    // At the bottom, the oldest row kept, in view above the box's bottom edge.
    await page.evaluate(() => {
      const s = document.getElementById('tas-scroll');
      s.scrollTop = s.scrollHeight;
    });
    await settled(page);
    const bottom = await page.evaluate(() => {
      const s = document.getElementById('tas-scroll');
      const body = document.getElementById('tas-body');
      const last = body.rows[body.rows.length - 1];
      return { time: last.cells[0].textContent, inView: last.getBoundingClientRect().bottom <= s.getBoundingClientRect().bottom + 0.5, rows: body.rows.length };
    });
    assert.deepEqual(bottom, { time: 'n31', inView: true, rows: 200 });
    assert.deepEqual(await rowInView(page, box.view - 30), { time: 'n31', rows: 200 });

    // Trades wait meanwhile and are counted; the rows in view stay.
    await overFrames(page, numbered(10031, 10100), 10);
    assert.equal(await newButton(page), '70 new \u25B2');
    assert.deepEqual(await rowInView(page, box.view - 30), { time: 'n31', rows: 200 });

    // The middle, by the scrollbar: the row 5,000 rows down, under the header.
    await page.evaluate(() => {
      document.getElementById('tas-scroll').scrollTop = 5000 * 18;
    });
    await settled(page);
    assert.deepEqual(await rowInView(page, 1), { time: 'n5030', rows: 200 });
    // And a wheel's worth further, within the window.
    await page.mouse.move(600, 200);
    await page.evaluate(() => {
      document.getElementById('tas-scroll').scrollTop += 3 * 18;
    });
    await settled(page);
    assert.deepEqual(await rowInView(page, 1), { time: 'n5027', rows: 200 });
    assert.equal(await newButton(page), '70 new \u25B2');

    // Released, the tape is live at its top with every trade in order, the oldest 70 gone.
    await page.click('#tas-new-btn');
    await settled(page);
    assert.equal(await newButton(page), null);
    assert.deepEqual(await rowInView(page, 5), { time: 'n10100', rows: 200 });
    await page.mouse.move(100, 200);
    assert.deepEqual(await allTimes(page), timesOf(10100, 10000));
    assert.deepEqual(page.errors, []);
  });
});

test('a long live tape writes at most its window of rows, and a held one builds none', async () => {
  await withPage({ display: { tape_rows: 2000 }, viewport: { width: 760, height: 450 } }, async (page) => {
    await overFrames(page, numbered(1, 1500), 100);
    // Every row the page touches from now on is counted.
    await page.evaluate(() => {
      window.__touched = 0;
      new MutationObserver((records) => {
        window.__touched += records.length;
      }).observe(document.getElementById('tas-body'), { childList: true, subtree: true, characterData: true });
    });
    await trades(page, numbered(1501, 1503));
    const touched = await page.evaluate(() => window.__touched);
    // Three rows moved to the top and filled (a few texts each): nothing like the 1,500 rows.
    assert.ok(touched > 0 && touched <= 3 * 8, String(touched));
    assert.equal(await page.evaluate(() => document.getElementById('tas-body').rows.length), 200);
    await page.evaluate(() => {
      document.getElementById('tas-scroll').scrollTop = 700 * 18;
    });
    await settled(page);
    await page.evaluate(() => {
      window.__touched = 0;
    });
    await overFrames(page, numbered(1504, 1700), 50);
    assert.equal(await page.evaluate(() => window.__touched), 0);
    assert.equal(await newButton(page), '197 new \u25B2');
  });
});

test('rows of another kind in the tape count against the cap and are never refilled as trades', async () => {
  await withPage({}, async (page) => {
    await trades(page, numbered(1, 5));
    await page.evaluate(() => {
      const gap = document.createElement('tr');
      gap.className = 'tas-gap';
      const cell = document.createElement('td');
      cell.colSpan = 4;
      cell.textContent = 'gap';
      gap.appendChild(cell);
      const body = document.getElementById('tas-body');
      body.insertBefore(gap, body.firstChild);
    });
    await trades(page, numbered(6, 200));
    let rows = await tape(page);
    assert.equal(rows.length, 200);
    assert.deepEqual(rows[195], { cls: 'tas-gap', cells: ['gap'] });
    await trades(page, numbered(201, 210));
    rows = await tape(page);
    assert.equal(rows.length, 200);
    assert.deepEqual(rows.map((r) => r.cells[0]), expectedTimes(210));
    for (const r of rows) assert.equal(r.cells.length, 4);
  });
});
