// The keyboard in the settings dialog: Enter saves, Tab stays inside, focus shows after Tab and
// goes back where it was when the dialog closes.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, settled, calls } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const SETTINGS = { remote: 'wss://relay.test/l2', api_key: 'secret-key', luld_ws_url: 'wss://relay.test/luld' };
const replies = { get_settings: { value: SETTINGS } };

const DIALOG_CONTROLS = [
  'settings-remote',
  'settings-luld',
  'settings-apikey',
  'apikey-toggle',
  'settings-tape-min',
  'settings-large-print',
  'settings-tape-rows',
  'settings-tape-colours',
  'settings-high-contrast',
  'settings-save',
  'settings-cancel',
];

const focused = (page) => page.evaluate(() => document.activeElement.id);
const isOpen = (page) => page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));

async function open(page) {
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-overlay:not(.hidden)');
}

test('Enter in any field of the dialog saves, once while the save is under way', async (t) => {
  for (const id of ['settings-remote', 'settings-luld', 'settings-apikey', 'settings-tape-min', 'settings-large-print', 'settings-tape-rows', 'settings-tape-colours']) {
    await t.test(id, async () => {
      await withPage({ replies: { ...replies, save_settings: 'hold' } }, async (page) => {
        await open(page);
        await page.focus('#' + id);
        await page.keyboard.press('Enter');
        await page.keyboard.press('Enter');
        assert.equal((await calls(page, 'save_settings')).length, 1);
        await page.evaluate(() => window.__fake.settle('save_settings', { value: null }));
        await settled(page);
        assert.equal(await isOpen(page), false);
      });
    });
  }
});

test('Enter on the dialog\'s buttons does what the button does, not a save', async () => {
  await withPage({ replies }, async (page) => {
    await open(page);
    await page.focus('#apikey-toggle');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.getElementById('settings-apikey').type), 'text');
    await page.focus('#settings-cancel');
    await page.keyboard.press('Enter');
    await settled(page);
    assert.equal(await isOpen(page), false);
    assert.deepEqual(await calls(page, 'save_settings'), []);
  });
});

test('Tab and Shift+Tab go round the dialog\'s controls and never reach the toolbar', async () => {
  await withPage({ replies }, async (page) => {
    await open(page);
    assert.equal(await focused(page), 'settings-apikey');
    const forward = [];
    for (let i = 0; i < DIALOG_CONTROLS.length; i++) {
      await page.keyboard.press('Tab');
      forward.push(await focused(page));
    }
    // From the key field on, round once.
    const start = DIALOG_CONTROLS.indexOf('settings-apikey');
    const want = DIALOG_CONTROLS.map((_, i) => DIALOG_CONTROLS[(start + 1 + i) % DIALOG_CONTROLS.length]);
    assert.deepEqual(forward, want);

    await page.focus('#settings-remote');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'settings-cancel');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'settings-remote');

    // Save disabled while saving: Tab from the last enabled control wraps past it.
    await page.evaluate(() => {
      document.getElementById('settings-save').disabled = true;
      document.getElementById('settings-cancel').disabled = true;
    });
    await page.focus('#settings-high-contrast');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'settings-remote');
  });
});

test('the focus goes back to where it was when the dialog closes', async (t) => {
  const cases = [
    ['Cancel after the gear button', '#settings-btn', (page) => page.click('#settings-cancel'), 'settings-btn'],
    ['Escape after Escape from the symbol field', null, (page) => page.keyboard.press('Escape'), 'symbol-input'],
    ['a click outside', '#settings-btn', (page) => page.mouse.click(5, 5), 'settings-btn'],
    ['Save', '#settings-btn', (page) => page.click('#settings-save'), 'settings-btn'],
  ];
  for (const [name, opener, close, want] of cases) {
    await t.test(name, async () => {
      await withPage({ replies: { ...replies, save_settings: { value: null } } }, async (page) => {
        await settled(page);
        if (opener) await page.click(opener);
        else {
          assert.equal(await focused(page), 'symbol-input');
          await page.keyboard.press('Escape');
        }
        await page.waitForSelector('#settings-overlay:not(.hidden)');
        await close(page);
        await settled(page);
        assert.equal(await isOpen(page), false);
        assert.equal(await focused(page), want);
      });
    });
  }
});

test('keyboard focus is outlined on buttons, switches, the slider and the select; a click is not', async (t) => {
  await withPage({ replies }, async (page) => {
    const outline = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).outlineStyle, sel);
    await settled(page);
    // From the symbol field, Tab reaches the Connect button.
    await page.focus('#symbol-input');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'connect-btn');
    assert.equal(await outline('#connect-btn'), 'solid');
    for (const id of ['depth-slider', 'stats-checkbox']) {
      await t.test(id, async () => {
        await page.focus('#' + id);
        // A focus moved by script after keyboard use is shown as well.
        assert.equal(await outline('#' + id), 'solid');
      });
    }
    await page.click('#rec-btn');
    assert.equal(await focused(page), 'rec-btn');
    assert.equal(await outline('#rec-btn'), 'none');
  });
});

test('Ctrl+=, Ctrl++, Ctrl+-, Ctrl+0 and Ctrl+wheel ask for a zoom step, wherever the focus is, and change no depth', async (t) => {
  const cases = [
    // [keys, step]
    ['Control+Equal', 1],
    ['Control+Shift+Equal', 1],
    ['Control+NumpadAdd', 1],
    ['Control+Minus', -1],
    ['Control+NumpadSubtract', -1],
    ['Control+Digit0', 0],
    ['Control+Numpad0', 0],
  ];
  for (const where of ['page', 'symbol field']) {
    await t.test(where, async () => {
      await withPage({}, async (page) => {
        if (where === 'symbol field') await page.focus('#symbol-input');
        else await page.evaluate(() => document.activeElement.blur());
        for (const [keys] of cases) await page.keyboard.press(keys);
        await settled(page);
        assert.deepEqual((await calls(page, 'zoom_page')).map((c) => c.args.step), cases.map((c) => c[1]));
        assert.deepEqual(await calls(page, 'set_depth'), []);
        if (where === 'symbol field') assert.equal(await page.inputValue('#symbol-input'), '');
      });
    });
  }
  await t.test('wheel', async () => {
    await withPage({}, async (page) => {
      await page.mouse.move(300, 300);
      await page.mouse.wheel(0, 40); // no Ctrl: a scroll
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -100); // a notch up: in
      await page.mouse.wheel(0, 60); // part of a notch: nothing yet
      await page.mouse.wheel(0, 60); // the rest of it: out
      await page.keyboard.up('Control');
      await settled(page);
      assert.deepEqual((await calls(page, 'zoom_page')).map((c) => c.args.step), [1, -1]);
    });
  });
});
