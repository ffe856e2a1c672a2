// The connection-settings dialog: opening, saving, cancelling and the key field.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, settled, calls } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const SETTINGS = { remote: 'wss://relay.test/l2', api_key: 'secret-key', luld_ws_url: 'wss://relay.test/luld' };
const replies = { get_settings: { value: SETTINGS } };

async function isOpen(page) {
  return page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
}

async function open(page) {
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-overlay:not(.hidden)');
}

async function keyField(page) {
  return page.evaluate(() => ({
    type: document.getElementById('settings-apikey').type,
    title: document.getElementById('apikey-toggle').title,
  }));
}

test('opening fills the fields from get_settings and focuses the key', async (t) => {
  for (const [name, openIt] of [
    ['gear button', (page) => page.click('#settings-btn')],
    ['Ctrl+,', (page) => page.keyboard.press('Control+,')],
    ['Escape', (page) => page.keyboard.press('Escape')],
  ]) {
    await t.test(name, async () => {
      await withPage({ replies }, async (page) => {
        await openIt(page);
        await page.waitForSelector('#settings-overlay:not(.hidden)');
        const got = await page.evaluate(() => ({
          remote: document.getElementById('settings-remote').value,
          luld: document.getElementById('settings-luld').value,
          key: document.getElementById('settings-apikey').value,
          focus: document.activeElement.id,
        }));
        assert.deepEqual(got, { remote: SETTINGS.remote, luld: SETTINGS.luld_ws_url, key: SETTINGS.api_key, focus: 'settings-apikey' });
        assert.deepEqual(await keyField(page), { type: 'password', title: 'Show/hide key' });
        assert.equal((await calls(page, 'get_settings')).length, 1);
      });
    });
  }
});

test('a failing get_settings is logged and the dialog opens anyway', async () => {
  await withPage({ replies: { get_settings: { error: 'no settings' } } }, async (page) => {
    await open(page);
    assert.deepEqual(await page.evaluate(() => window.__fake.consoleErrors), ['get_settings failed: no settings']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-apikey');
  });
});

test('Save sends trimmed URLs and the key as typed, then closes', async () => {
  await withPage({ replies: { ...replies, save_settings: 'hold' } }, async (page) => {
    await open(page);
    await page.fill('#settings-remote', '  wss://other/l2  ');
    await page.fill('#settings-luld', ' wss://other/luld ');
    await page.fill('#settings-apikey', ' key with blanks ');
    await page.click('#settings-save');
    assert.deepEqual(await calls(page, 'save_settings'), [
      { name: 'save_settings', args: { remote: 'wss://other/l2', apiKey: ' key with blanks ', luldWsUrl: 'wss://other/luld' } },
    ]);
    assert.equal(await page.isDisabled('#settings-save'), true);
    assert.equal(await isOpen(page), true);
    await page.evaluate(() => window.__fake.settle('save_settings', { value: null }));
    await settled(page);
    assert.equal(await isOpen(page), false);
    assert.equal(await page.isDisabled('#settings-save'), false);
    assert.deepEqual(await page.evaluate(() => window.__fake.alerts), []);
  });
});

test('a failed save alerts with the error and keeps the dialog open', async () => {
  await withPage({ replies: { ...replies, save_settings: { error: 'Permission denied' } } }, async (page) => {
    await open(page);
    await page.click('#settings-save');
    await settled(page);
    assert.deepEqual(await page.evaluate(() => window.__fake.alerts), ['Failed to save settings: Permission denied']);
    assert.equal(await isOpen(page), true);
    assert.equal(await page.isDisabled('#settings-save'), false);
  });
});

test('Cancel, Escape and the backdrop close without saving; a click in the dialog does not', async (t) => {
  for (const [name, closeIt] of [
    ['Cancel', (page) => page.click('#settings-cancel')],
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['backdrop', (page) => page.mouse.click(5, 5)],
  ]) {
    await t.test(name, async () => {
      await withPage({ replies }, async (page) => {
        await open(page);
        await page.click('.modal-header');
        await page.click('.modal-body', { position: { x: 3, y: 3 } });
        assert.equal(await isOpen(page), true);
        const depth = Number(await page.inputValue('#depth-slider'));
        await closeIt(page);
        await page.keyboard.press('+');
        await settled(page);
        assert.equal(await isOpen(page), false);
        assert.deepEqual(await calls(page, 'save_settings'), []);
        assert.equal(Number(await page.inputValue('#depth-slider')), depth + 1);
      });
    });
  }
});

test('closing the dialog takes the focus out of it at once, back to where it was, not when the browser next renders', async (t) => {
  for (const [name, id] of [
    ['Cancel', 'settings-cancel'],
    ['Save', 'settings-save'],
  ]) {
    await t.test(name, async () => {
      await withPage({ replies }, async (page) => {
        await open(page);
        // Within one task: where the focus is before any frame is the page's decision alone.
        const focus = await page.evaluate(async (button) => {
          document.getElementById('settings-apikey').focus();
          const closed = new Promise((resolve) => {
            new MutationObserver((_, o) => {
              o.disconnect();
              resolve(document.activeElement === document.body ? 'body' : document.activeElement.id);
            }).observe(document.getElementById('settings-overlay'), { attributes: true });
          });
          document.getElementById(button).click();
          return closed;
        }, id);
        // Out of the dialog at once, back on the gear button that opened it.
        assert.equal(focus, 'settings-btn');
      });
    });
  }
});

test('the eye button shows and hides the key; reopening hides it again', async () => {
  await withPage({ replies }, async (page) => {
    await open(page);
    await page.click('#apikey-toggle');
    assert.deepEqual(await keyField(page), { type: 'text', title: 'Hide key' });
    await page.click('#apikey-toggle');
    assert.deepEqual(await keyField(page), { type: 'password', title: 'Show key' });
    await page.click('#apikey-toggle');
    await page.click('#settings-cancel');
    await open(page);
    assert.deepEqual(await keyField(page), { type: 'password', title: 'Show key' });
  });
});

test('opening again while open keeps what the user typed', async () => {
  await withPage({ replies }, async (page) => {
    await open(page);
    await page.fill('#settings-remote', 'wss://typed');
    await page.keyboard.press('Control+,');
    await settled(page);
    assert.equal(await page.inputValue('#settings-remote'), 'wss://typed');
    assert.equal((await calls(page, 'get_settings')).length, 1);
  });
});

test('a URL refused by Save is shown in the dialog, which stays open with nothing else said', async (t) => {
  const cases = [
    ['L2 WebSocket URL: invalid URL: no scheme', 'settings-remote'],
    ['LULD WebSocket URL: invalid URL: unsupported scheme "http"', 'settings-luld'],
    // Set on the command line, not in the dialog: no field to go to, so Save keeps the focus.
    ['QUIC URL: QUIC URL must start with quic://', 'settings-save'],
  ];
  for (const [refusal, focus] of cases) {
    await t.test(refusal, async () => {
      await withPage({ replies: { ...replies, save_settings: 'hold' } }, async (page) => {
        const shown = () =>
          page.evaluate(() => {
            const el = document.getElementById('settings-error');
            return { text: el.textContent, visible: el.getBoundingClientRect().height > 0 };
          });
        await open(page);
        assert.deepEqual(await shown(), { text: '', visible: false });
        await page.fill('#settings-remote', 'wss//typo-host/api/ws/l2');
        await page.click('#settings-save');
        await page.evaluate((e) => window.__fake.settle('save_settings', { error: e }), refusal);
        await settled(page);
        assert.deepEqual(await shown(), { text: refusal, visible: true });
        assert.equal(await isOpen(page), true);
        assert.equal(await page.isDisabled('#settings-save'), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), focus);
        assert.deepEqual(await page.evaluate(() => window.__fake.alerts), []);
        // What the user typed stays for correcting.
        assert.equal(await page.inputValue('#settings-remote'), 'wss//typo-host/api/ws/l2');

        // Corrected and saved: the message goes with the dialog.
        await page.fill('#settings-remote', 'wss://typo-host/api/ws/l2');
        await page.click('#settings-save');
        assert.equal((await shown()).text, '');
        await page.evaluate(() => window.__fake.settle('save_settings', { value: null }));
        await settled(page);
        assert.equal(await isOpen(page), false);
      });
    });
  }
});

test('a refusal left on screen is gone when the dialog opens again', async () => {
  await withPage({ replies: { ...replies, save_settings: { error: 'L2 WebSocket URL: invalid URL: empty host' } } }, async (page) => {
    await open(page);
    await page.click('#settings-save');
    await settled(page);
    assert.equal(await page.textContent('#settings-error'), 'L2 WebSocket URL: invalid URL: empty host');
    await page.click('#settings-cancel');
    await open(page);
    assert.equal(await page.textContent('#settings-error'), '');
  });
});
