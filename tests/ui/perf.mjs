// Render measurements of the page in headless Chromium (a benchmark: prints figures, asserts nothing).
//   node perf.mjs
//
// Figures come from a Chromium trace of the page's main thread: "cpu" is the thread's own time
// (what the work costs, hardly touched by other processes on a busy machine), "wall" the elapsed
// time (what a user waits for on this machine as loaded now).
//
// 1. Depth update: one "depth-update" of 50 bid and 50 ask levels with several venues each,
//    run as its own task: the event callback (ladder built off-screen and swapped in, top of book,
//    statistics) followed by a forced style and layout of the page, as the next frame would do.
// 2. Trade bursts at 5,000 trades per second, delivered as the shell does (many events in one
//    script evaluation, each its own callback call): the longest main-thread task during the
//    burst (a delivering evaluation, the tape's frame work, a frame's style, layout and paint)
//    is the longest time the page cannot react.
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

const ms = (us) => (us / 1000).toFixed(2).padStart(7);
function row(label, cpu, wall) {
  const c = stats(cpu);
  const w = stats(wall);
  console.log(
    `${label.padEnd(44)} cpu median ${ms(c.median)} p95 ${ms(c.p95)} max ${ms(c.max)} ms | ` +
      `wall median ${ms(w.median)} p95 ${ms(w.p95)} max ${ms(w.max)} ms (n=${c.n})`
  );
}

async function traced(browser, page, fn) {
  await browser.startTracing(page, { categories: ['devtools.timeline', 'toplevel'] });
  const info = await fn();
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents;
  return { info, events };
}

function mainThreadOf(events, marker) {
  const e = events.find((x) => x.name === 'FunctionCall' && x.args?.data?.functionName === marker);
  if (!e) throw new Error('no trace event of ' + marker);
  return { pid: e.pid, tid: e.tid };
}

async function measureDepth(browser, page, venues, runs) {
  const payloads = Array.from({ length: 16 }, (_, k) => ladderPayload(50, venues, k));
  const { info, events } = await traced(browser, page, () =>
    page.evaluate(
      ({ payloads, runs }) =>
        new Promise((resolve) => {
          let k = 0;
          // Each update is its own task, so that the trace times it alone.
          function depthIteration() {
            window.__fake.emit('depth-update', payloads[k % payloads.length]);
            void document.body.offsetHeight;
            if (++k < runs) setTimeout(depthIteration, 0);
            else resolve(document.querySelectorAll('#book-body tr').length);
          }
          setTimeout(depthIteration, 0);
        }),
      { payloads, runs }
    )
  );
  const { pid, tid } = mainThreadOf(events, 'depthIteration');
  const onMain = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X');
  const calls = onMain.filter((e) => e.name === 'FunctionCall' && e.args?.data?.functionName === 'depthIteration');
  const rendering = onMain.filter((e) => e.name === 'UpdateLayoutTree' || e.name === 'Layout');
  const result = { rows: info, scriptCpu: [], scriptWall: [], totalCpu: [], totalWall: [] };
  // Leave out the first tenth: warm-up of the script compiler and the style caches.
  for (const c of calls.slice(Math.floor(calls.length / 10))) {
    const inner = rendering.filter((r) => r.ts >= c.ts && r.ts + r.dur <= c.ts + c.dur);
    const layoutCpu = inner.reduce((s, r) => s + (r.tdur ?? r.dur), 0);
    const layoutWall = inner.reduce((s, r) => s + r.dur, 0);
    result.totalCpu.push(c.tdur ?? c.dur);
    result.totalWall.push(c.dur);
    result.scriptCpu.push((c.tdur ?? c.dur) - layoutCpu);
    result.scriptWall.push(c.dur - layoutWall);
  }
  return result;
}

// Delivers `total` trades in batches of `batch`, one batch per `intervalMs` (0: all at once).
async function measureTrades(browser, page, total, batch, intervalMs) {
  const { info, events } = await traced(browser, page, () =>
    page.evaluate(
      ({ total, batch, intervalMs }) =>
        new Promise((resolve) => {
          let sent = 0;
          let price = 10000;
          const start = performance.now();
          function deliverTrades() {
            const n = Math.min(batch, total - sent);
            for (let i = 0; i < n; i++) {
              const k = sent + i;
              price += (k * 7919) % 3 - 1;
              window.__fake.emit('trade-update', {
                time: '09:30:' + String(k % 60).padStart(2, '0'),
                price: price / 100,
                size: 100 + (k % 500),
                exchange: k % 5 ? 'ARCA' : '',
              });
            }
            sent += n;
            if (sent < total) {
              const next = start + (sent / batch) * intervalMs - performance.now();
              setTimeout(deliverTrades, Math.max(0, next));
            } else {
              // Let the last frames render before the trace stops.
              setTimeout(() => resolve(document.querySelectorAll('#tas-body tr').length), 200);
            }
          }
          setTimeout(deliverTrades, 0);
        }),
      { total, batch, intervalMs }
    )
  );
  const { pid, tid } = mainThreadOf(events, 'deliverTrades');
  const onMain = events.filter((e) => e.pid === pid && e.tid === tid && e.ph === 'X');
  const first = onMain.find((e) => e.name === 'FunctionCall' && e.args?.data?.functionName === 'deliverTrades');
  const tasks = onMain.filter((e) => e.name === 'ThreadControllerImpl::RunTask' && e.ts >= first.ts - 1);
  const fn = (name) => onMain.filter((e) => e.name === 'FunctionCall' && e.args?.data?.functionName === name);
  return { rows: info, tasks, deliveries: fn('deliverTrades'), flushes: fn('flushTrades') };
}

const server = await startServer();
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server, { state: { symbol: 'ABAT', connected: true, depth: 50 } });
  console.log(`Chromium ${browser.version()}, viewport 760x450`);
  console.log('');
  console.log('depth-update of 50 bid + 50 ask levels, each in its own task');
  for (const venues of [3, 4, 8]) {
    const r = await measureDepth(browser, page, venues, 300);
    row(`  ${venues} venues/level (${r.rows} rows): script`, r.scriptCpu, r.scriptWall);
    row(`  ${venues} venues/level: script + style + layout`, r.totalCpu, r.totalWall);
  }
  await settled(page);

  console.log('');
  console.log('trade-update bursts at 5,000 trades per second');
  for (const [label, total, batch, interval] of [
    ['84 per evaluation every 16.7 ms, 3 s', 15000, 84, 16.7],
    ['500 per evaluation every 100 ms, 3 s', 15000, 500, 100],
    ['5,000 in one evaluation', 5000, 5000, 0],
  ]) {
    const r = await measureTrades(browser, page, total, batch, interval);
    console.log(`  ${label} -> ${r.rows} rows on the tape`);
    row('    delivering evaluation', r.deliveries.map((e) => e.tdur ?? e.dur), r.deliveries.map((e) => e.dur));
    row('    tape frame work (flushTrades)', r.flushes.map((e) => e.tdur ?? e.dur), r.flushes.map((e) => e.dur));
    row('    any main-thread task (longest = max)', r.tasks.map((e) => e.tdur ?? e.dur), r.tasks.map((e) => e.dur));
  }
  if (page.errors.length) console.log('page errors:', page.errors);
  await page.closeContext();
} finally {
  await browser.close();
  await server.close();
}
