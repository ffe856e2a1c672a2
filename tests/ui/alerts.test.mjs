// The alerts dialog, the banner and list of fired alerts, and the levels marked on the ladder.
import * as nodeTest from 'node:test';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageFixture, settled, calls } from './harness.mjs';

const withPage = pageFixture(nodeTest);

const BID_ALERT = { id: 'b1', symbol: 'ABAT', when: 'bid', op: '>=', price: 5.2, size: null, percent: null, repeat: false, enabled: true };
const PRINT_ALERT = { id: 'p1', symbol: 'ABAT', when: 'print', op: null, price: null, size: 10000, percent: null, repeat: true, enabled: true };
const replies = { get_alerts: { value: { alerts: [BID_ALERT, PRINT_ALERT], problem: null } } };

function level(price, size) {
  return { price, total_size: size, exchanges: [['NSDQ', size]] };
}

async function open(page) {
  await page.click('#alerts-btn');
  await page.waitForSelector('#alerts-overlay:not(.hidden)');
  await settled(page);
}

test('the dialog shows the saved alerts and saves them back in the file form', async () => {
  await withPage({ replies, state: { symbol: 'ABAT', connected: true } }, async (page) => {
    await open(page);
    assert.equal(await page.locator('#alerts-rows tr').count(), 2);
    // Edit the bid level, switch the print alert off, add a last-trade alert, delete nothing.
    await page.fill('#alerts-rows tr:nth-child(1) .alert-value', '5.25');
    await page.uncheck('#alerts-rows tr:nth-child(2) [data-member="enabled"]');
    await page.click('#alerts-add');
    await page.selectOption('#alerts-rows tr:nth-child(3) [data-member="op"]', '<=');
    await page.fill('#alerts-rows tr:nth-child(3) .alert-value', '4.9');
    await page.click('#alerts-save');
    await settled(page);
    const saves = await calls(page, 'save_alerts');
    assert.equal(saves.length, 1);
    const [bid, print, added] = saves[0].args.alerts;
    assert.deepEqual(bid, { ...BID_ALERT, price: 5.25 });
    assert.deepEqual(print, { ...PRINT_ALERT, enabled: false });
    assert.equal(typeof added.id, 'string');
    assert.notEqual(added.id, '');
    assert.deepEqual({ ...added, id: null }, { id: null, symbol: 'ABAT', when: 'last', op: '<=', price: 4.9, size: null, percent: null, repeat: false, enabled: true });
    assert.equal(await page.locator('#alerts-overlay.hidden').count(), 1);
  });
});

test('a refusal is shown next to the field it names and the dialog stays open', async () => {
  const refusing = { ...replies, save_alerts: { error: 'Alert 1: size must be a whole number of shares from 1 to 1000000000000' } };
  await withPage({ replies: refusing }, async (page) => {
    await open(page);
    await page.fill('#alerts-rows tr:nth-child(2) .alert-value', '1.5');
    await page.click('#alerts-rows tr:nth-child(1) .alert-delete');
    await page.click('#alerts-add');
    await page.click('#alerts-save');
    await settled(page);
    const got = await page.evaluate(() => {
      const rows = document.getElementById('alerts-rows').rows;
      return {
        open: !document.getElementById('alerts-overlay').classList.contains('hidden'),
        rowError: rows[0].querySelector('.alert-row-error').textContent,
        otherError: rows[1].querySelector('.alert-row-error').textContent,
        focus: document.activeElement.dataset.member,
        refused: document.activeElement.classList.contains('field-refused'),
        general: document.getElementById('alerts-error').textContent,
      };
    });
    assert.deepEqual(got, {
      open: true,
      rowError: 'size must be a whole number of shares from 1 to 1000000000000',
      otherError: '',
      focus: 'size',
      refused: true,
      general: '',
    });
    // The deleted row is not sent; the print alert's typed value goes as typed.
    const sent = (await calls(page, 'save_alerts'))[0].args.alerts;
    // Row 1 was deleted: the print alert goes first, then the added one.
    assert.equal(sent.length, 2);
    assert.equal(sent[0].id, 'p1');
    assert.equal(sent[0].size, 1.5);
  });
});

test('an alert event shows the banner, flashes the window and joins the fired list', async () => {
  await withPage({ replies }, async (page) => {
    await page.evaluate(() => {
      window.__fake.emit('alert', { id: 'b1', symbol: 'ABAT', when: 'bid', what: 'bid 5.21 at or above 5.2', value: 5.21, enabled: false, time_ms: Date.UTC(2027, 0, 3, 14, 30, 5) });
      window.__fake.emit('alert', { id: 'p1', symbol: 'ABAT', when: 'print', what: 'print of <b>12000</b> shares at 5.21', value: 12000, enabled: true, time_ms: Date.UTC(2027, 0, 3, 14, 30, 6) });
    });
    await settled(page);
    const got = await page.evaluate(() => ({
      banner: document.getElementById('alert-banner').textContent,
      shown: !document.getElementById('alert-banner').classList.contains('hidden'),
      markup: document.getElementById('alert-banner').children.length,
      flashing: document.body.classList.contains('alert-flash'),
      fired: Array.from(document.querySelectorAll('#alerts-fired li')).map((li) => li.textContent.replace(/^\S+\s+/, '')),
    }));
    assert.deepEqual(got, {
      banner: 'Alert: ABAT print of <b>12000</b> shares at 5.21',
      shown: true,
      markup: 0,
      flashing: true,
      fired: ['Alert: ABAT print of <b>12000</b> shares at 5.21', 'Alert: ABAT bid 5.21 at or above 5.2'],
    });
    await page.click('#alert-banner');
    assert.equal(await page.locator('#alert-banner.hidden').count(), 1);
  });
});

test('price alert levels are marked on the ladder, and no longer once switched off', async () => {
  await withPage({ replies, state: { symbol: 'ABAT', connected: true } }, async (page) => {
    const marked = () =>
      page.evaluate(() => Array.from(document.querySelectorAll('#book-body td.alert-level')).map((td) => td.textContent));
    const update = {
      bids: [level(5.2, 300), level(5.19, 100)],
      asks: [level(5.21, 200), level(5.22, 400)],
      best_bid: 5.2, best_ask: 5.21, spread: 0.01, update_count: 3,
    };
    await page.evaluate((u) => window.__fake.emit('depth-update', u), update);
    await settled(page);
    assert.deepEqual(await marked(), ['5.20']);
    // Another symbol's alerts mark nothing.
    await page.evaluate(() => window.__fake.emit('connection-status', { connected: true, symbol: 'XYZ', ibkr_rows: 10 }));
    await page.evaluate((u) => window.__fake.emit('depth-update', u), update);
    await settled(page);
    assert.deepEqual(await marked(), []);
    await page.evaluate(() => window.__fake.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10 }));
    await page.evaluate((u) => window.__fake.emit('depth-update', u), update);
    await settled(page);
    assert.deepEqual(await marked(), ['5.20']);
    // The once alert fired and switched itself off.
    await page.evaluate(() => window.__fake.emit('alert', { id: 'b1', symbol: 'ABAT', when: 'bid', what: 'bid 5.2 at or above 5.2', value: 5.2, enabled: false, time_ms: 0 }));
    await settled(page);
    assert.deepEqual(await marked(), []);
  });
});
