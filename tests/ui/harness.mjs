// Serves the page from ui/ on loopback with the program's content security policy, drives it in
// Debian's Chromium through playwright-core, and stands in for the desktop shell's bridge.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = process.env.QUANDREL_UI_DIR ? path.resolve(process.env.QUANDREL_UI_DIR) : path.resolve(here, '../../ui');
export const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline';";
const CHROMIUM = process.env.QUANDREL_CHROMIUM || '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error(
    'playwright-core is not installed in tests/ui/node_modules: run `npm ci` in tests/ui ' +
      '(scripts/setup does) before running the browser tests. (' + e.message + ')'
  );
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

// Starts a static server for ui/ on 127.0.0.1 with an ephemeral port.
export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const type = CONTENT_TYPES[path.extname(name)];
    if (!type || name.includes('/') || name.includes('..')) {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end();
      return;
    }
    try {
      const body = await fs.readFile(path.join(UI_DIR, name));
      res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// What get_state answers unless a test says otherwise: the state before any connection.
export const INITIAL_STATE = {
  symbol: null,
  connected: false,
  depth: 15,
  ibkr_rows: 20,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
  luld_enabled: false,
};

// What get_display answers unless a test says otherwise: the display options' defaults.
export const INITIAL_DISPLAY = {
  tape_min: 0,
  large_print: 10000,
  tape_colours: 'tick',
  tape_rows: 200,
  flow: false,
  last_symbol: null,
};

// Installed before any page script. The config comes in the URL's fragment (never sent to the
// server), which is removed again so that the page sees its plain address. It records every
// invocation in __fake.calls and answers it from config.replies[name]: {value} resolves, {error}
// rejects with an Error of that message, 'hold' keeps it pending until the test calls
// __fake.settle(name, reply). Commands without a reply resolve with null. __fake.emit(event,
// payload) calls the listeners as the shell does.
function installFakeBridge() {
  if (!location.hash.startsWith('#fake=')) return;
  const config = JSON.parse(decodeURIComponent(location.hash.slice('#fake='.length)));
  history.replaceState(null, '', location.pathname);
  const fake = {
    calls: [],
    replies: config.replies || {},
    held: {},
    listeners: {},
    alerts: [],
    consoleErrors: [],
    emit(event, payload) {
      for (const cb of fake.listeners[event] || []) cb(payload);
    },
    emitMany(event, payloads) {
      for (const p of payloads) fake.emit(event, p);
    },
    settle(name, reply) {
      const d = (fake.held[name] || []).shift();
      if (!d) throw new Error('no held invocation of ' + name);
      if ('error' in reply) d.reject(new Error(reply.error));
      else d.resolve(reply.value === undefined ? null : reply.value);
    },
    callsOf(name) {
      return fake.calls.filter((c) => c.name === name);
    },
  };
  window.__fake = fake;
  window.__QUANDREL__ = {
    invoke(name, args) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const reply = fake.replies[name];
      if (reply === 'hold') {
        return new Promise((resolve, reject) => {
          (fake.held[name] = fake.held[name] || []).push({ resolve, reject });
        });
      }
      if (reply && 'error' in reply) return Promise.reject(new Error(reply.error));
      return Promise.resolve(reply && 'value' in reply ? JSON.parse(JSON.stringify(reply.value)) : null);
    },
    listen(event, cb) {
      (fake.listeners[event] = fake.listeners[event] || []).push(cb);
    },
  };
  window.alert = (msg) => {
    fake.alerts.push(String(msg));
  };
  const origError = console.error.bind(console);
  console.error = (...args) => {
    fake.consoleErrors.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    origError(...args);
  };
}

// A browser context with one page that takes the fake bridge. Starting one costs a renderer
// process, so test files reuse them (pageFixture): each test still gets a freshly loaded page.
async function newTab(browser, viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.errors = [];
  page.cspViolations = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) page.cspViolations.push(m.text());
  });
  await page.addInitScript(installFakeBridge);
  page.closeContext = () => context.close();
  return page;
}

const DEFAULT_VIEWPORT = { width: 760, height: 450 };
let loads = 0;

// Loads the page afresh in `page` (from newTab): `state` overrides members of the get_state
// result, `display` those of the get_display result; `replies` overrides replies by command name.
// page.errors collects uncaught exceptions, page.cspViolations the policy's complaints.
async function loadPage(page, server, { state = {}, display = {}, replies = {}, viewport = DEFAULT_VIEWPORT } = {}) {
  const size = page.viewportSize();
  if (size.width !== viewport.width || size.height !== viewport.height) await page.setViewportSize(viewport);
  // The pointer goes back where a new page has it, so that nothing the last test hovered stays
  // hovered and a wheel without a move lands where it would on a new page.
  await page.mouse.move(0, 0);
  page.errors = [];
  page.cspViolations = [];
  const allReplies = {
    get_state: { value: { ...INITIAL_STATE, ...state } },
    get_display: { value: { ...INITIAL_DISPLAY, ...display } },
    ...replies,
  };
  // The query makes every load a new document, even of the same config.
  await page.goto(`${server.url}?load=${++loads}#fake=${encodeURIComponent(JSON.stringify({ replies: allReplies }))}`);
  // init() has run once get_state and get_display were answered and the focus step is done.
  await page.waitForFunction(() => window.__fake && window.__fake.callsOf('get_display').length === 1);
  await settled(page);
  return page;
}

// Opens the page in a fresh context (see loadPage for the options); page.closeContext() ends it.
export async function openPage(browser, server, opts = {}) {
  return loadPage(await newTab(browser, opts.viewport || DEFAULT_VIEWPORT), server, opts);
}

// Lets pending promise reactions, animation frames and the tape's batching run: without a
// ladder update the tape is written in the first frame at least 150 ms after its previous
// write, so after two frames this waits out that interval and two frames more.
export async function settled(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const frames = (n, then) => requestAnimationFrame(() => (n > 1 ? frames(n - 1, then) : then()));
        frames(2, () => setTimeout(() => frames(2, () => setTimeout(resolve, 0)), 160));
      })
  );
}

// From now on records in window.__scheduled the name of every animation frame, timeout and
// interval the page asks for.
export async function recordScheduling(page) {
  await page.evaluate(() => {
    window.__scheduled = [];
    for (const name of ['requestAnimationFrame', 'setTimeout', 'setInterval']) {
      const orig = window[name];
      window[name] = function (...args) {
        window.__scheduled.push(name);
        return orig.apply(this, args);
      };
    }
  });
}

// Delivers the payloads of one event in batches of `batch`, one batch per animation frame, as the
// program hands them over once per frame.
export async function emitOverFrames(page, event, payloads, batch) {
  await page.evaluate(
    ({ event, payloads, batch }) =>
      new Promise((resolve) => {
        let k = 0;
        (function next() {
          window.__fake.emitMany(event, payloads.slice(k, k + batch));
          k += batch;
          if (k < payloads.length) requestAnimationFrame(next);
          else resolve();
        })();
      }),
    { event, payloads, batch }
  );
  await settled(page);
}

export async function emit(page, event, payload) {
  await page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  await settled(page);
}

export async function calls(page, name) {
  return page.evaluate((n) => (n ? window.__fake.callsOf(n) : window.__fake.calls), name);
}

export async function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

export async function className(page, id) {
  return page.evaluate((i) => document.getElementById(i).className, id);
}

// A depth-update payload with neutral values; `over` replaces members.
export function depthUpdate(over = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cumulative_delta: 0.0,
    upticks: 0,
    downticks: 0,
    total_volume: 0.0,
    vwap: 0.0,
    ...over,
  };
}

export function level(price, exchanges) {
  return { price, total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
}

// One server and one browser per test file. Each test gets a freshly loaded page in a context of
// its own while it runs; a test that passed hands its context back for the next one, so that a
// file starts a renderer process only for the tests that run at the same time. A failed test's
// context is closed, whatever it left behind. With `clock: true` the test gets a context of its
// own with Playwright's fake clock installed before the page loads (time flows as usual until the
// test moves it with page.clock), closed after the test: the clock cannot be taken out again.
export function pageFixture(nodeTest) {
  let server;
  let browser;
  const idle = [];
  nodeTest.before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  nodeTest.after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });
  return async function withPage(opts = {}, fn) {
    const page = (!opts.clock && idle.pop()) || (await newTab(browser, opts.viewport || DEFAULT_VIEWPORT));
    let passed = false;
    try {
      if (opts.clock) await page.clock.install();
      await loadPage(page, server, opts);
      await fn(page);
      passed = true;
    } finally {
      if (passed && !opts.clock) idle.push(page);
      else await page.closeContext();
    }
  };
}

// The whole tape, newest first, however few of its items are rows at a time: scrolls the tape
// down window by window, takes every row with its place (its top and height below the tape's
// top, the padding that stands for the items that are not rows included), and scrolls back to
// where it was. Each entry: { cls, cells, top, height }. The tape is held while this reads it.
export async function wholeTape(page) {
  return page.evaluate(async () => {
    const frames = (n) => new Promise((r) => (function f(k) { requestAnimationFrame(() => (k > 1 ? f(k - 1) : r())); })(n));
    const s = document.getElementById('tas-scroll');
    const body = document.getElementById('tas-body');
    const saved = s.scrollTop;
    const seen = new Map();
    let y = 0;
    for (;;) {
      s.scrollTop = y;
      await frames(2);
      const origin = body.getBoundingClientRect().top;
      let bottom = -1;
      for (const tr of body.rows) {
        const r = tr.getBoundingClientRect();
        const top = Math.round(r.top - origin);
        seen.set(top, { cls: tr.className, cells: Array.from(tr.cells).map((c) => c.textContent), top, height: Math.round(r.height) });
        bottom = Math.max(bottom, top);
      }
      // The last row seen goes to the top of the view: the window moves on past it.
      if (bottom <= y || s.scrollTop + s.clientHeight >= s.scrollHeight - 1) break;
      y = bottom;
    }
    s.scrollTop = saved;
    await frames(2);
    return Array.from(seen.values()).sort((a, b) => a.top - b.top);
  });
}

// The rows of `wholeTape` stand one below the other, from the tape's top to its bottom, with no
// overlap or hole: the padding and the rows make the whole tape's height. Returns a reason or
// null.
export async function tapeHoles(page, rows) {
  const total = await page.evaluate(() => {
    const body = document.getElementById('tas-body');
    return Math.round(body.getBoundingClientRect().height);
  });
  let at = 0;
  for (const r of rows) {
    if (r.top !== at) return `row ${r.cells[0]} at ${r.top}, expected ${at}`;
    at += r.height;
  }
  return at === total ? null : `rows end at ${at}, the tape at ${total}`;
}
