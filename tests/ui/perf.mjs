// Render measurements of the page in headless Chromium (a benchmark: prints figures, asserts nothing).
//   node perf.mjs
//
// 1. Depth update: a "depth-update" of 50 bid and 50 ask levels with several venues each, timed
//    from the event callback's start to the end of the callback (script: ladder built off-screen,
//    swapped in, top of book and statistics written) and to the end of a forced style and layout
//    of the page.
// 2. Trade bursts at 5,000 trades per second, delivered as the shell does (many events per script
//    evaluation, one callback call each): the time each delivering evaluation takes, the time of
//    the tape's per-frame work (building rows, trimming to 200, style and layout), and the longest
//    gap between animation frames while the burst runs.
import { startServer, launchBrowser, openPage, settled, depthUpdate } from './harness.mjs';

const VENUES = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX', 'BYX', 'PHLX'];

function ladderPayload(levels, venues, shift) {
  const side = (best, step) =>
    Array.from({ length: levels }, (_, i) => {
      const exchanges = Array.from({ length: venues }, (_, v) => [VENUES[(i + v) % VENUES.length], 100 * (1 + ((i + v + shift) % 9))]);
      return {
        price: Math.round((best + step * i) * 100) / 100,
        total_size: exchanges.reduce((s, e) => s + e[1], 0),
        exchanges,
      };
    });
  return depthUpdate({
    bids: side(100 + shift * 0.01, -0.01),
    asks: side(100.01 + shift * 0.01, 0.01),
    spread: 0.01,
    best_bid: 100 + shift * 0.01,
    best_ask: 100.01 + shift * 0.01,
    update_count: shift,
    pressure: 1 + (shift % 5) / 10,
    pressure_z: (shift % 7) - 3,
    cumulative_delta: (shift % 11) - 5,
    upticks: shift % 10,
    downticks: (shift * 3) % 10,
    total_volume: 1000000 + shift,
    vwap: 99.5,
  });
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, median: at(0.5), p95: at(0.95), max: s[s.length - 1] };
}

const fmt = (x) => x.toFixed(3).padStart(8);
function row(label, st) {
  console.log(`${label.padEnd(46)} median ${fmt(st.median)} ms   p95 ${fmt(st.p95)} ms   max ${fmt(st.max)} ms   (n=${st.n})`);
}

async function measureDepth(page, venues) {
  const payloads = Array.from({ length: 16 }, (_, k) => ladderPayload(50, venues, k));
  const result = await page.evaluate(
    ({ payloads, warmup, runs }) => {
      const script = [];
      const withLayout = [];
      for (let k = 0; k < warmup + runs; k++) {
        const p = payloads[k % payloads.length];
        const t0 = performance.now();
        window.__fake.emit('depth-update', p);
        const t1 = performance.now();
        void document.body.offsetHeight; // style and layout now, as the next frame would
        const t2 = performance.now();
        if (k >= warmup) {
          script.push(t1 - t0);
          withLayout.push(t2 - t0);
        }
      }
      return { script, withLayout, rows: document.querySelectorAll('#book-body tr').length };
    },
    { payloads, warmup: 50, runs: 400 }
  );
  return result;
}

// Delivers `total` trades in batches of `batch`, one batch per `intervalMs` (0: all at once).
async function measureTrades(page, total, batch, intervalMs) {
  return page.evaluate(
    ({ total, batch, intervalMs }) =>
      new Promise((resolve) => {
        const emitTimes = [];
        const flushTimes = [];
        const frameGaps = [];
        let lastFrame = null;
        let running = true;
        const frameLoop = (t) => {
          if (lastFrame !== null) frameGaps.push(t - lastFrame);
          lastFrame = t;
          if (running) requestAnimationFrame(frameLoop);
        };
        requestAnimationFrame(frameLoop);

        let sent = 0;
        let price = 100;
        const deliver = () => {
          // A frame callback queued before the batch runs before the tape's work of that frame,
          // one queued after it runs after; the difference is the tape's work plus layout.
          let before = 0;
          requestAnimationFrame(() => {
            before = performance.now();
          });
          const t0 = performance.now();
          const n = Math.min(batch, total - sent);
          for (let i = 0; i < n; i++) {
            price += ((sent + i) * 7919) % 3 - 1;
            window.__fake.emit('trade-update', {
              time: '09:30:' + String((sent + i) % 60).padStart(2, '0'),
              price: price / 100,
              size: 100 + ((sent + i) % 500),
              exchange: (sent + i) % 5 ? 'ARCA' : '',
            });
          }
          emitTimes.push(performance.now() - t0);
          sent += n;
          requestAnimationFrame(() => {
            void document.body.offsetHeight;
            flushTimes.push(performance.now() - before);
          });
          if (sent < total) setTimeout(deliver, intervalMs);
          else
            setTimeout(() => {
              running = false;
              resolve({ emitTimes, flushTimes, frameGaps, rows: document.querySelectorAll('#tas-body tr').length });
            }, 200);
        };
        deliver();
      }),
    { total, batch, intervalMs }
  );
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server, { state: { symbol: 'ABAT', connected: true, depth: 50 } });
  console.log(`Chromium ${browser.version()}, viewport 760x450`);
  console.log('');
  console.log('depth-update, 50 bid + 50 ask levels');
  for (const venues of [3, 4, 8]) {
    const r = await measureDepth(page, venues);
    row(`  ${venues} venues/level (${r.rows} rows): script`, stats(r.script));
    row(`  ${venues} venues/level: script + style + layout`, stats(r.withLayout));
  }
  await settled(page);

  console.log('');
  console.log('trade-update bursts, 5,000 trades per second');
  for (const [label, total, batch, interval] of [
    ['  84 per evaluation every 16 ms (3 s)', 15000, 84, 16],
    ['  500 per evaluation every 100 ms (3 s)', 15000, 500, 100],
    ['  5,000 in one evaluation', 5000, 5000, 0],
  ]) {
    const r = await measureTrades(page, total, batch, interval);
    console.log(label + ` -> ${r.rows} rows on the tape`);
    row('    delivering evaluation', stats(r.emitTimes));
    row('    tape frame work + style + layout', stats(r.flushTimes));
    row('    gap between animation frames', stats(r.frameGaps));
  }
  if (page.errors.length) console.log('page errors:', page.errors);
  await page.closeContext();
} finally {
  await browser.close();
  await server.close();
}
