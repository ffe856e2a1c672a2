// Renders the page with a populated book, tape, statistics and LULD band at the initial window
// size (760x450) and the minimum (500x300), the settings dialog, and a held tape of 10,000 rows
// scrolled to its middle, and writes PNG files.
//   node screenshot.mjs [output-dir]      (default: build/ui-screenshots in the repository)
import path from 'node:path';
import fs from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, openPage, emit, settled, depthUpdate, level } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(process.argv[2] || path.join(here, '../../build/ui-screenshots'));
await fs.mkdir(outDir, { recursive: true });

const venues = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', ''];
function side(best, step, n) {
  const levels = [];
  for (let i = 0; i < n; i++) {
    const count = 1 + (i % 3);
    const ex = [];
    for (let v = 0; v < count; v++) ex.push([venues[(i + v) % venues.length], 100 * (1 + ((i * 7 + v * 3) % 9))]);
    levels.push(level(Math.round((best + step * i) * 100) / 100, ex));
  }
  return levels;
}

// 10,000 rows of trades at moving prices, some large, a reconnection in the middle; held by the
// pointer and scrolled to the middle, the reconnection in view, while 250 more trades wait.
async function heldLongTape() {
  const page = await openPage(browser, server, {
    viewport: { width: 760, height: 450 },
    display: { tape_rows: 10000, large_print: 5000 },
    state: { symbol: 'ABAT', connected: true },
  });
  const since = Date.UTC(2026, 11, 15, 14, 31, 5);
  const health = (over) => ({ state: 'live', rate: 2000, age_ms: 1, gaps: 0, missed: 0, reconnects: 0, transport: 'ws', since, retry_ms: null, ...over });
  await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 20 });
  await emit(page, 'feed-health', health({}));
  await emit(page, 'depth-update', depthUpdate({ bids: side(4.01, -0.01, 15), asks: side(4.02, 0.01, 15), spread: 0.01, best_bid: 4.01, best_ask: 4.02 }));
  const batch = (from, to) =>
    page.evaluate(
      ([a, b]) => {
        const venues = ['ARCA', 'NSDQ', 'EDGX', 'IEX', 'BATS'];
        const list = [];
        for (let i = a; i < b; i++) {
          const ms = 34200000 + i * 37;
          const clock = new Date(ms).toISOString().slice(11, 23);
          const price = Math.round((4.01 + 0.03 * Math.sin(i / 7)) * 100) / 100 + (i % 11 === 0 ? 0.005 : 0);
          list.push({ time: clock, price, size: i % 23 === 0 ? 8000 : 100 * (1 + (i % 9)), exchange: venues[i % 5] });
        }
        window.__fake.emitMany('trade-update', list);
      },
      [from, to]
    );
  for (let i = 0; i < 5000; i += 500) await batch(i, i + 500);
  await settled(page);
  await emit(page, 'feed-health', health({ state: 'down', since: null }));
  await emit(page, 'feed-health', health({ since: since + 60000, reconnects: 1 }));
  for (let i = 5000; i < 10010; i += 500) await batch(i, Math.min(i + 500, 10010));
  await settled(page);
  await page.hover('#tas-scroll');
  await page.evaluate(() => {
    const s = document.getElementById('tas-scroll');
    // The reconnection, 5,010 trade rows down (under the 19 px header), in the middle of the view.
    s.scrollTop = 5010 * 18 + 19 - s.clientHeight / 2;
  });
  await settled(page);
  await batch(10010, 10260);
  await settled(page);
  await page.screenshot({ path: path.join(outDir, 'tape-held-10000-middle-760x450.png') });
  if (page.errors.length) console.error('page errors:', page.errors);
  await page.closeContext();
}

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const [w, h] of [
    [760, 450],
    [500, 300],
  ]) {
    const page = await openPage(browser, server, {
      viewport: { width: w, height: h },
      state: {
        symbol: 'ABAT',
        connected: true,
        company_info: { long_name: 'American Battery Technology Co', industry: 'Industrial', category: 'Batteries' },
      },
    });
    await emit(page, 'luld-connection-status', { connected: true });
    await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 4.41, limit_down: 3.61, indicator: null });
    await emit(
      page,
      'depth-update',
      depthUpdate({
        bids: side(4.01, -0.01, 15),
        asks: side(4.02, 0.01, 15),
        spread: 0.01,
        best_bid: 4.01,
        best_ask: 4.02,
        update_count: 1234,
        pressure: 1.31,
        pressure_z: -1.42,
        cumulative_delta: 0.2,
        upticks: 7,
        downticks: 2,
        total_volume: 3456789,
        vwap: 3.9876,
      })
    );
    const prices = [4.01, 4.02, 4.02, 4.0, 4.01, 3.99, 4.03, 4.03, 4.02, 4.05];
    await page.evaluate((ps) => {
      ps.forEach((p, i) =>
        window.__fake.emit('trade-update', {
          time: '09:31:' + String(10 + i).padStart(2, '0'),
          price: p,
          size: 100 * (i + 1),
          exchange: i % 4 === 0 ? '' : 'ARCA',
        })
      );
    }, prices);
    await settled(page);
    await page.screenshot({ path: path.join(outDir, `page-${w}x${h}.png`) });
    if (page.errors.length) console.error('page errors:', page.errors);
    await page.closeContext();
  }

  await heldLongTape();

  const page = await openPage(browser, server, {
    replies: { get_settings: { value: { remote: 'wss://relay.example/l2', api_key: 'k-123', luld_ws_url: 'wss://relay.example/luld' } } },
  });
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-overlay:not(.hidden)');
  await page.screenshot({ path: path.join(outDir, 'settings-760x450.png') });
  await page.closeContext();
  console.log('screenshots written to ' + outDir);
} finally {
  await browser.close();
  await server.close();
}
