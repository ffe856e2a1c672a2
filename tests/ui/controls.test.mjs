// The toolbar and the keyboard: connect and disconnect, depth, switches, shortcuts, page load.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, emit, settled, calls, text, className, depthUpdate, level } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function blur(page) {
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
}

async function button(page) {
  return page.evaluate(() => {
    const b = document.getElementById('connect-btn');
    return { text: b.textContent, cls: b.className, disabled: b.disabled };
  });
}

test('page load without a session: defaults, focus in the symbol field, no errors or policy violations', async () => {
  await withPage({}, async (page) => {
    assert.equal(await text(page, 'status-text'), 'Disconnected');
    assert.equal(await className(page, 'status-dot'), 'disconnected');
    assert.deepEqual(await button(page), { text: 'Connect', cls: '', disabled: false });
    assert.equal(await text(page, 'depth-value'), '15');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'symbol-input');
    assert.equal(await page.evaluate(() => document.getElementById('settings-overlay').className), 'modal-overlay hidden');
    assert.deepEqual(await calls(page), [
      { name: 'get_state', args: {} },
      { name: 'get_display', args: {} },
      { name: 'get_alerts', args: {} },
    ]);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.cspViolations, []);
  });
});

test('page load restores a running session from get_state', async () => {
  const state = {
    symbol: 'ABAT',
    connected: true,
    depth: 5, // below the slider's minimum, as a command line may give
    company_info: { long_name: 'American Battery', industry: 'Industrial', category: 'Batteries' },
    stats_visible: false,
    always_on_top: true,
  };
  await withPage({ state }, async (page) => {
    const got = await page.evaluate(() => ({
      symbol: document.getElementById('symbol-input').value,
      slider: document.getElementById('depth-slider').value,
      depth: document.getElementById('depth-value').textContent,
      stats: document.getElementById('stats-checkbox').checked,
      statsBar: getComputedStyle(document.getElementById('stats-bar')).display,
      volumeBar: getComputedStyle(document.getElementById('volume-bar')).display,
      aot: document.getElementById('aot-checkbox').checked,
      luld: document.getElementById('luld-checkbox').checked,
      focus: document.activeElement.id,
    }));
    assert.deepEqual(got, {
      symbol: 'ABAT',
      slider: '10',
      depth: '5',
      stats: false,
      statsBar: 'none',
      volumeBar: 'none',
      aot: true,
      luld: false,
      focus: '',
    });
    assert.equal(await text(page, 'status-text'), 'ABAT');
    assert.equal(await className(page, 'status-dot'), 'connected');
    assert.deepEqual(await button(page), { text: 'Disconnect', cls: 'connected', disabled: false });
    assert.equal(await text(page, 'company-info'), 'American Battery | Industrial / Batteries');
  });
});

test('page load shows the LULD switch as the program runs it', async (t) => {
  for (const enabled of [true, false]) {
    await t.test(String(enabled), async () => {
      await withPage({ state: { luld_enabled: enabled } }, async (page) => {
        assert.equal(await page.isChecked('#luld-checkbox'), enabled);
        // Unchecking an enabled switch turns it off; checking a disabled one turns it on.
        await page.click('#luld-checkbox');
        assert.deepEqual(await calls(page, 'set_luld_enabled'), [{ name: 'set_luld_enabled', args: { enabled: !enabled } }]);
      });
    });
  }
});

test('page load with a session but no symbol shows "Connected"', async () => {
  await withPage({ state: { connected: true, symbol: null } }, async (page) => {
    assert.equal(await text(page, 'status-text'), 'Connected');
  });
});

test('a failing get_state is logged and leaves the defaults', async () => {
  await withPage({ replies: { get_state: { error: 'state unavailable' } } }, async (page) => {
    const logged = await page.evaluate(() => window.__fake.consoleErrors);
    assert.deepEqual(logged, ['init failed: state unavailable']);
    assert.equal(await text(page, 'status-text'), 'Disconnected');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'symbol-input');
  });
});

test('connect: the cleaned symbol and the slider depth are sent; the status event sets the look', async () => {
  await withPage({}, async (page) => {
    await page.fill('#symbol-input', '  abat ');
    await page.press('#symbol-input', 'Enter');
    assert.deepEqual(await calls(page, 'connect'), [{ name: 'connect', args: { symbol: 'ABAT', depth: 15 } }]);
    assert.equal(await page.inputValue('#symbol-input'), 'ABAT');
    assert.equal(await text(page, 'status-text'), 'Connecting\u2026');
    assert.equal((await button(page)).disabled, true);

    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
    assert.equal(await text(page, 'status-text'), 'ABAT');
    assert.equal(await className(page, 'status-dot'), 'connected');
    assert.deepEqual(await button(page), { text: 'Disconnect', cls: 'connected', disabled: false });

    await emit(page, 'connection-status', { connected: true, symbol: '', ibkr_rows: 20 });
    assert.equal(await text(page, 'status-text'), 'Connected');
  });
});

test('connect with the button, and its rejection shown in the status', async () => {
  await withPage({ replies: { connect: { error: 'Symbol cannot be empty' } } }, async (page) => {
    await page.fill('#symbol-input', 'x');
    await page.click('#connect-btn');
    await settled(page);
    assert.deepEqual(await calls(page, 'connect'), [{ name: 'connect', args: { symbol: 'X', depth: 15 } }]);
    assert.equal(await text(page, 'status-text'), 'Error: Symbol cannot be empty');
    assert.deepEqual(await button(page), { text: 'Connect', cls: '', disabled: false });
  });
});

test('connect with a blank symbol does nothing', async (t) => {
  await withPage({}, async (page) => {
    for (const [name, act] of [
      ['Enter', () => page.press('#symbol-input', 'Enter')],
      ['button', () => page.click('#connect-btn')],
    ]) {
      await t.test(name, async () => {
        await page.fill('#symbol-input', '   ');
        await act();
        await settled(page);
        assert.deepEqual(await calls(page, 'connect'), []);
        assert.equal(await text(page, 'status-text'), 'Disconnected');
        assert.equal((await button(page)).disabled, false);
      });
    }
  });
});

test('Enter while connected switches the symbol; the button disconnects', async () => {
  await withPage({ state: { symbol: 'ABAT', connected: true }, replies: { disconnect: 'hold' } }, async (page) => {
    await page.fill('#symbol-input', 'msft');
    await page.press('#symbol-input', 'Enter');
    assert.deepEqual(await calls(page, 'connect'), [{ name: 'connect', args: { symbol: 'MSFT', depth: 15 } }]);
    assert.deepEqual(await calls(page, 'disconnect'), []);
    await emit(page, 'connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 20 });

    await page.click('#connect-btn');
    assert.deepEqual(await calls(page, 'disconnect'), [{ name: 'disconnect', args: {} }]);
    assert.equal((await button(page)).disabled, true);
    await page.evaluate(() => {
      window.__fake.emit('connection-status', { connected: false, symbol: 'MSFT', ibkr_rows: 20 });
      window.__fake.settle('disconnect', { value: null });
    });
    await settled(page);
    // With the time the session ended.
    assert.match(await text(page, 'status-text'), /^Disconnected \d\d:\d\d:\d\d$/);
    assert.equal(await className(page, 'status-dot'), 'disconnected');
    assert.deepEqual(await button(page), { text: 'Connect', cls: '', disabled: false });
    assert.equal(await page.inputValue('#symbol-input'), 'MSFT');
    assert.equal(await calls(page, 'connect').then((c) => c.length), 1);
  });
});

test('a failed disconnect is shown and the button comes back', async () => {
  await withPage({ state: { symbol: 'ABAT', connected: true }, replies: { disconnect: { error: 'boom' } } }, async (page) => {
    await page.click('#connect-btn');
    await settled(page);
    assert.equal(await text(page, 'status-text'), 'Error: boom');
    assert.equal((await button(page)).disabled, false);
  });
});

test('depth shortcuts step by one within 10..50 and re-render the ladder at once', async () => {
  const bids = [];
  for (let i = 0; i < 20; i++) bids.push(level(100 - i, [['NSDQ', 1]]));
  await withPage({ clock: true, state: { connected: true, symbol: 'ABAT' } }, async (page) => {
    await emit(page, 'depth-update', depthUpdate({ bids }));
    assert.equal(await page.locator('#book-body tr').count(), 20);
    await blur(page);
    // The page's time stands still from here, so that the keys come within the 300 ms that
    // merge them however slowly a loaded machine delivers them.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
    await page.keyboard.press('-');
    assert.equal(await text(page, 'depth-value'), '14');
    assert.equal(await page.inputValue('#depth-slider'), '14');
    assert.equal(await page.locator('#book-body tr').count(), 14);
    await page.keyboard.press('=');
    await page.keyboard.press('+');
    assert.equal(await text(page, 'depth-value'), '16');
    assert.equal(await page.locator('#book-body tr').count(), 16);
    assert.deepEqual(await calls(page, 'set_depth'), []);
    await page.clock.runFor(400);
    assert.deepEqual(await calls(page, 'set_depth'), [{ name: 'set_depth', args: { depth: 16 } }]);
  });
});

test('+ at 50 and - at 10 send nothing', async (t) => {
  for (const [depth, key] of [
    [50, '+'],
    [50, '='],
    [10, '-'],
  ]) {
    await t.test(`${key} at ${depth}`, async () => {
      await withPage({ state: { connected: true, symbol: 'ABAT', depth } }, async (page) => {
        await blur(page);
        await page.keyboard.press(key);
        await sleep(400);
        assert.equal(await text(page, 'depth-value'), String(depth));
        assert.deepEqual(await calls(page, 'set_depth'), []);
      });
    });
  }
});

test('- and = typed in a text field are typed, not depth changes', async () => {
  await withPage({}, async (page) => {
    await page.focus('#symbol-input');
    await page.keyboard.type('a-=+');
    assert.equal(await page.inputValue('#symbol-input'), 'a-=+');
    await page.click('#settings-btn');
    await page.waitForSelector('#settings-overlay:not(.hidden)');
    for (const id of ['settings-remote', 'settings-luld', 'settings-apikey']) {
      await page.fill('#' + id, '');
      await page.focus('#' + id);
      await page.keyboard.type('-=+');
      assert.equal(await page.inputValue('#' + id), '-=+');
    }
    await sleep(400);
    assert.equal(await text(page, 'depth-value'), '15');
    assert.deepEqual(await calls(page, 'set_depth'), []);
  });
});

test('a slider drag sends one set_depth, 300 ms after the last change', async () => {
  await withPage({}, async (page) => {
    const lastChange = await page.evaluate(() => {
      const slider = document.getElementById('depth-slider');
      for (const v of ['16', '17', '18']) {
        slider.value = v;
        slider.dispatchEvent(new Event('input', { bubbles: true }));
      }
      const origInvoke = window.__QUANDREL__.invoke;
      window.__QUANDREL__.invoke = (name, args) => {
        if (name === 'set_depth') window.__fake.setDepthAt = window.__fake.setDepthAt || performance.now();
        return origInvoke(name, args);
      };
      return performance.now();
    });
    assert.equal(await text(page, 'depth-value'), '18');
    assert.deepEqual(await calls(page, 'set_depth'), []);
    await page.waitForFunction(() => window.__fake.callsOf('set_depth').length > 0);
    const sentAt = await page.evaluate(() => window.__fake.setDepthAt);
    assert.ok(sentAt - lastChange >= 295, `set_depth after ${sentAt - lastChange} ms`);
    await sleep(400);
    assert.deepEqual(await calls(page, 'set_depth'), [{ name: 'set_depth', args: { depth: 18 } }]);
  });
});

test('Stats, AOT and LULD switches send their commands', async () => {
  await withPage({}, async (page) => {
    const display = () =>
      page.evaluate(() => ['stats-bar', 'volume-bar'].map((id) => getComputedStyle(document.getElementById(id)).display));
    await page.click('#stats-checkbox');
    assert.deepEqual(await display(), ['none', 'none']);
    await page.click('#stats-checkbox');
    assert.deepEqual(await display(), ['flex', 'flex']);
    await page.click('#aot-checkbox');
    await page.click('#luld-checkbox');
    await emit(page, 'luld-update', { symbol: '', limit_up: 5, limit_down: 4, indicator: null });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('luld-bar')).display), 'flex');
    await page.click('#luld-checkbox');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('luld-bar')).display), 'none');
    assert.equal(await text(page, 'luld-up'), '--');
    assert.equal(await text(page, 'luld-down'), '--');
    const sent = (await calls(page)).filter((c) => !['get_state', 'get_display', 'get_alerts'].includes(c.name));
    assert.deepEqual(sent, [
      { name: 'set_stats_visible', args: { visible: false } },
      { name: 'set_stats_visible', args: { visible: true } },
      { name: 'set_always_on_top', args: { enabled: true } },
      { name: 'set_luld_enabled', args: { enabled: true } },
      { name: 'set_luld_enabled', args: { enabled: false } },
    ]);
  });
});

test('Ctrl+W closes the window once, wherever the focus is', async (t) => {
  for (const where of ['symbol field', 'page']) {
    await t.test(where, async () => {
      await withPage({}, async (page) => {
        if (where === 'page') await blur(page);
        await page.keyboard.press('Control+w');
        await settled(page);
        assert.deepEqual(await calls(page, 'close_window'), [{ name: 'close_window', args: {} }]);
      });
    });
  }
});
