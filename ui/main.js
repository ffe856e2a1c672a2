/*
 * The page's behaviour: turns the user's actions into commands, renders the back end's events.
 *
 * Bridge contract (installed by the desktop shell before this script runs):
 *
 *   window.__QUANDREL__.invoke(name, args) -> Promise
 *       Runs the named command with `args` (a plain object, {} when the command takes none).
 *       Resolves with the command's JSON result (null for commands without one); rejects with an
 *       Error whose `message` is the command's error text, shown to the user verbatim.
 *   window.__QUANDREL__.listen(eventName, callback)
 *       Calls `callback(payload)` once per event, with the event's JSON payload itself (not
 *       wrapped), in the order the back end emitted them. Several events may be delivered in one
 *       script evaluation; each is still its own call.
 *
 * The page keeps almost no state: the back end is the source of truth, restored through
 * `get_state` at load and kept current through events. Texts from outside are always set as
 * text (textContent), never as markup.
 */
(function () {
  'use strict';

  const bridge = window.__QUANDREL__ || {
    invoke: function () {
      return Promise.reject(new Error('command bridge unavailable'));
    },
    listen: function () {},
  };

  function invoke(name, args) {
    try {
      return Promise.resolve(bridge.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errorText(e) {
    if (e instanceof Error) return e.message;
    return String(e);
  }

  const MAX_TAS_ROWS = 200;
  const NUM_PRICE_COLORS = 6;
  const DEPTH_DEBOUNCE_MS = 300;
  // Beyond this the time since the last data is shown in amber: on a quiet symbol news, not an alarm.
  const FEED_AGE_AMBER_MS = 5000;

  // The display options as the back end last confirmed them (get_display at load, save_display
  // on Save); these defaults stand until the first answer.
  const DEFAULT_DISPLAY = { tape_min: 0, large_print: 10000, tape_colours: 'tick' };

  let connected = false;
  let lastTradePrice = null;
  let lastBids = [];
  let lastAsks = [];
  let lastBidFlow = null;
  let lastAskFlow = null;
  let flowOn = false;
  let display = Object.assign({}, DEFAULT_DISPLAY);
  let depthDebounceTimer = null;

  const $ = (id) => document.getElementById(id);

  const symbolInput = $('symbol-input');
  const connectBtn = $('connect-btn');
  const statusDot = $('status-dot');
  const statusText = $('status-text');
  const depthSlider = $('depth-slider');
  const depthValue = $('depth-value');
  const statsCheckbox = $('stats-checkbox');
  const flowCheckbox = $('flow-checkbox');
  const aotCheckbox = $('aot-checkbox');
  const luldCheckbox = $('luld-checkbox');
  const luldDot = $('luld-dot');
  const settingsBtn = $('settings-btn');
  const settingsOverlay = $('settings-overlay');
  const settingsRemote = $('settings-remote');
  const settingsLuld = $('settings-luld');
  const settingsApikey = $('settings-apikey');
  const apikeyToggle = $('apikey-toggle');
  const settingsSave = $('settings-save');
  const settingsCancel = $('settings-cancel');
  const settingsError = $('settings-error');
  const settingsTapeMin = $('settings-tape-min');
  const settingsLargePrint = $('settings-large-print');
  const settingsTapeColours = $('settings-tape-colours');
  const companyInfo = $('company-info');
  const statsBar = $('stats-bar');
  const volumeBar = $('volume-bar');
  const statPressure = $('stat-pressure');
  const statZscore = $('stat-zscore');
  const statDelta = $('stat-delta');
  const statTicks = $('stat-ticks');
  const statVol = $('stat-vol');
  const statVwap = $('stat-vwap');
  const tobBid = $('tob-bid');
  const tobSpread = $('tob-spread');
  const tobAsk = $('tob-ask');
  const luldBar = $('luld-bar');
  const luldUp = $('luld-up');
  const luldDown = $('luld-down');
  const bookFixedTable = $('book-fixed-table');
  const bookTable = $('book-table');
  const bookBody = $('book-body');
  const tasPanel = $('tas-panel');
  const tasScroll = $('tas-scroll');
  const tasNewBtn = $('tas-new-btn');
  const tasBody = $('tas-body');
  const spreadDisplay = $('spread-display');
  const updateCount = $('update-count');
  const bookSide = $('book-side');
  const feedHealth = $('feed-health');
  const feedRate = $('feed-rate');
  const feedAge = $('feed-age');
  const feedGaps = $('feed-gaps');
  const feedReconnects = $('feed-reconnects');
  // The readout's texts, rewritten in place once a second.
  const feedRateText = feedRate.appendChild(document.createTextNode(''));
  const feedAgeText = feedAge.appendChild(document.createTextNode(''));
  const feedGapsText = feedGaps.appendChild(document.createTextNode(''));
  const feedReconnectsText = feedReconnects.appendChild(document.createTextNode(''));

  const textFields = [symbolInput, settingsRemote, settingsLuld, settingsApikey, settingsTapeMin, settingsLargePrint];

  // ---- Formatting ----

  function fmtPrice(p) {
    return p >= 1 ? p.toFixed(2) : p.toFixed(4);
  }

  function fmtVolume(v) {
    if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
    if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
    return v.toFixed(0);
  }

  // A level's change in size: sign (U+2212 for a pull), then the amount, from a thousand on in
  // thousands or millions with one decimal.
  function fmtFlow(v) {
    const a = Math.abs(v);
    let amount;
    if (a >= 999950) amount = (a / 1000000).toFixed(1) + 'M';
    else if (a >= 1000) amount = (a / 1000).toFixed(1) + 'K';
    else amount = String(a);
    return (v > 0 ? '+' : '\u2212') + amount;
  }

  function isNum(v) {
    return typeof v === 'number' && Number.isFinite(v);
  }

  // A whole number with thousands separators: 1234 -> "1,234".
  function fmtCount(n) {
    return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  }

  // The local time of day of a moment in Unix milliseconds, as HH:MM:SS.
  function fmtClock(ms) {
    const d = new Date(ms);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  }

  function td(tr, text, cls) {
    const cell = document.createElement('td');
    cell.textContent = text;
    if (cls) cell.className = cls;
    tr.appendChild(cell);
    return cell;
  }

  // Writes a text node or a class only when it changes: rewriting an equal value still makes the
  // engine restyle, lay out and repaint what holds it.
  function setData(node, text) {
    if (node.data !== text) node.data = text;
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setClass(el, cls) {
    if (el.className !== cls) el.className = cls;
  }

  // ---- Depth ladder ----

  // One ladder row with its seven cells and their text nodes, cloned for every sub-row: cloning
  // a prepared row is several times cheaper than creating each cell, and filling existing text
  // nodes never parses markup.
  function ladderTemplate(classes) {
    const tr = document.createElement('tr');
    classes.forEach(function (cls) {
      td(tr, '', cls).appendChild(document.createTextNode(''));
    });
    tr.cells[classes.indexOf('bid-price') + 1].firstChild.data = '\u2502';
    return tr;
  }

  const ladderRowTemplate = ladderTemplate(['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
  // With Flow on: one more column on each outer edge.
  const flowRowTemplate = ladderTemplate(['flow-cell', 'bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size', 'flow-cell']);

  function venueName(name) {
    return name ? String(name) : 'L1';
  }

  // A flow cell: the level's change over the last five seconds, nothing when it is unchanged or
  // the level is new (null).
  function fillFlowCell(cell, change) {
    if (isNum(change) && change !== 0) {
      setClass(cell, change > 0 ? 'flow-cell flow-add' : 'flow-cell flow-pull');
      setData(cell.firstChild, fmtFlow(change));
    } else {
      setClass(cell, 'flow-cell');
      setData(cell.firstChild, '');
    }
  }

  // Fills one ladder row: a level's sub-row `s` (its first carries the prices and, with Flow on,
  // the changes).
  function fillLadderRow(tr, colorClass, bid, ask, bidVenues, askVenues, s, bidChange, askChange) {
    setClass(tr, colorClass);
    const cells = tr.cells;
    const o = flowOn ? 1 : 0;
    const bv = bidVenues[s];
    const av = askVenues[s];
    setData(cells[o].firstChild, bv ? String(bv[1]) : '');
    setData(cells[o + 1].firstChild, bv ? venueName(bv[0]) : '');
    setData(cells[o + 2].firstChild, s === 0 && bid && isNum(bid.price) ? fmtPrice(bid.price) : '');
    setData(cells[o + 4].firstChild, s === 0 && ask && isNum(ask.price) ? fmtPrice(ask.price) : '');
    setData(cells[o + 5].firstChild, av ? venueName(av[0]) : '');
    setData(cells[o + 6].firstChild, av ? String(av[1]) : '');
    if (flowOn) {
      fillFlowCell(cells[0], s === 0 ? bidChange : null);
      fillFlowCell(cells[8], s === 0 ? askChange : null);
    }
  }

  // The ladder's rows stay in place from one update to the next: only the texts and classes
  // that changed are written, rows are added (filled before they are shown, in one insertion)
  // or removed (in one removal) only when the number of rows changes.
  function renderBook(bids, asks, bidFlow, askFlow) {
    const rows = bookBody.rows;
    const template = flowOn ? flowRowTemplate : ladderRowTemplate;
    const bidChanges = flowOn && Array.isArray(bidFlow) ? bidFlow : [];
    const askChanges = flowOn && Array.isArray(askFlow) ? askFlow : [];
    const shown = rows.length;
    let frag = null;
    let r = 0;
    const levels = Math.max(bids.length, asks.length);
    for (let i = 0; i < levels; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidVenues = bid && bid.exchanges ? bid.exchanges : [];
      const askVenues = ask && ask.exchanges ? ask.exchanges : [];
      const subRows = Math.max(bidVenues.length, askVenues.length, 1);
      const colorClass = 'price-color-' + (i % NUM_PRICE_COLORS);
      for (let s = 0; s < subRows; s++, r++) {
        let tr;
        if (r < shown) {
          tr = rows[r];
        } else {
          tr = template.cloneNode(true);
          if (frag === null) frag = document.createDocumentFragment();
          frag.appendChild(tr);
        }
        fillLadderRow(tr, colorClass, bid, ask, bidVenues, askVenues, s, bidChanges[i], askChanges[i]);
      }
    }
    if (frag !== null) bookBody.appendChild(frag);
    // No Range for this: a live range stays registered with the document, updated on every
    // change to it, until it is collected.
    for (let n = shown - r; n > 0; n--) bookBody.lastElementChild.remove();
  }

  function renderBookAtDepth() {
    const depth = parseInt(depthSlider.value, 10);
    renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth), lastBidFlow, lastAskFlow);
  }

  // The Flow columns: a column and a "\u03945s" header on each outer edge of the ladder while Flow
  // is on; off, the ladder's columns are exactly those without Flow. The rows are rebuilt with
  // the other row layout.
  const flowColumns = (function () {
    const parts = [];
    [bookFixedTable, bookTable].forEach(function (table) {
      const colgroup = table.querySelector('colgroup');
      const col = function () {
        const c = document.createElement('col');
        c.className = 'cg-flow';
        return c;
      };
      parts.push([colgroup, col(), col()]);
    });
    const headRow = bookFixedTable.tHead.rows[0];
    const th = function (side) {
      const cell = document.createElement('th');
      cell.className = side + ' flow-head';
      cell.textContent = '\u03945s';
      return cell;
    };
    parts.push([headRow, th('bid-side'), th('ask-side')]);
    return parts;
  })();

  function setFlowColumns(on) {
    if (on === flowOn) return;
    flowOn = on;
    for (const [parent, first, last] of flowColumns) {
      if (on) {
        parent.insertBefore(first, parent.firstElementChild);
        parent.appendChild(last);
      } else {
        first.remove();
        last.remove();
      }
    }
    bookFixedTable.classList.toggle('flow-on', on);
    bookTable.classList.toggle('flow-on', on);
    if (!on) {
      lastBidFlow = null;
      lastAskFlow = null;
    }
    bookBody.replaceChildren();
    renderBookAtDepth();
  }

  // ---- Statistics ----

  function setStat(el, text, bull, bear) {
    setText(el, text);
    setClass(el, bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value');
  }

  function signed(v, digits) {
    return (v >= 0 ? '+' : '') + v.toFixed(digits);
  }

  function updateStats(d) {
    const p = d.pressure;
    if (isNum(p)) setStat(statPressure, p.toFixed(2), p > 1.05, p < 0.95);
    else setStat(statPressure, '--', false, false);

    const z = d.pressure_z;
    if (isNum(z)) setStat(statZscore, signed(z, 2), z > 1, z < -1);
    else setStat(statZscore, '--', false, false);

    const delta = d.cumulative_delta;
    if (isNum(delta)) setStat(statDelta, signed(delta, 1), delta > 0.5, delta < -0.5);
    else setStat(statDelta, '--', false, false);

    const up = d.upticks;
    const down = d.downticks;
    setStat(statTicks, '\u2191' + up + ' \u2193' + down, up > down + 2, down > up + 2);

    if (isNum(d.total_volume) && d.total_volume > 0) setText(statVol, fmtVolume(d.total_volume));
    if (isNum(d.vwap) && d.vwap > 0) setText(statVwap, fmtPrice(d.vwap));
  }

  function resetStats() {
    [statPressure, statZscore, statDelta, statTicks, statVol, statVwap].forEach(function (el) {
      setStat(el, '--', false, false);
    });
  }

  function showStatsBars(visible) {
    const display = visible ? 'flex' : 'none';
    statsBar.style.display = display;
    volumeBar.style.display = display;
  }

  // ---- Time and sales ----

  // Trades are queued as they arrive (their tick class fixed at once, so the order of arrival
  // decides it) and written to the tape together with the ladder's next update, in the same
  // script turn, so that both go into one frame: each write costs the engine a layout and a
  // repaint of what is visible however few rows it changes, so in a moving market the page is
  // rendered once per ladder update (at most ten a second) instead of once for the ladder and
  // again for the tape. Without a ladder update the tape is written in the first frame at least
  // TAPE_MAX_WAIT_MS after its previous write (at once after a quiet spell): half a ladder
  // period longer than the period itself, so that a ladder update that comes a little late
  // still takes the trades, instead of the tape taking a frame of its own. Only the newest
  // MAX_TAS_ROWS can ever be on the tape, so older queued ones are dropped before they are
  // written. Nothing is scheduled while no trade is waiting. A divider between connections takes
  // the same queue, so it lands between the trades before and after it.
  const TAPE_MAX_WAIT_MS = 150;
  let pendingTrades = [];
  let tapeFrameRequested = false;
  let tapeTimer = null;
  let lastTapeWrite = -Infinity;

  // Trades queued since the tape was last written, however many of them the queue still holds.
  let queuedCount = 0;

  const QUOTE_CLASSES = { up: 'tas-up', down: 'tas-down', flat: 'tas-flat' };

  // Every trade moves the previous price on, also one too small for the tape: the next shown
  // trade's tick compares with the trade received before it. With quote colours the back end
  // sends the trade's side of the quote and that decides the colour instead. The minimum and the
  // large-print size are applied as the trade arrives.
  function renderTrade(t) {
    let tick = 'tas-flat';
    if (lastTradePrice !== null && t.price !== lastTradePrice) {
      tick = t.price > lastTradePrice ? 'tas-up' : 'tas-down';
    }
    lastTradePrice = t.price;
    if (Object.prototype.hasOwnProperty.call(QUOTE_CLASSES, t.quote)) tick = QUOTE_CLASSES[t.quote];
    const size = isNum(t.size) ? t.size : 0;
    if (size < display.tape_min) return;
    const large = display.large_print > 0 && size >= display.large_print;
    pendingTrades.push({ trade: t, tick: tick, cls: large ? tick + ' tas-large' : tick });
    queuedCount++;
    if (pendingTrades.length > 2 * MAX_TAS_ROWS) {
      pendingTrades = pendingTrades.slice(-MAX_TAS_ROWS);
    }
    requestTapeFrame();
  }

  function requestTapeFrame() {
    if (tapeFrameRequested || tapeTimer !== null) return;
    const wait = lastTapeWrite + TAPE_MAX_WAIT_MS - performance.now();
    if (wait <= 0) {
      tapeFrameRequested = true;
      requestAnimationFrame(onTapeFrame);
      return;
    }
    tapeTimer = setTimeout(function () {
      tapeTimer = null;
      tapeFrameRequested = true;
      requestAnimationFrame(onTapeFrame);
    }, wait);
  }

  function onTapeFrame() {
    tapeFrameRequested = false;
    flushTrades();
  }

  // One tape row with its four cells and their text nodes; the time and venue cells never get a
  // class, the price and size cells and the row carry the tick class.
  const tapeRowTemplate = (function () {
    const tr = document.createElement('tr');
    for (let c = 0; c < 4; c++) td(tr, '', '').appendChild(document.createTextNode(''));
    return tr;
  })();

  // A divider across the tape where the feed's data stopped and a new connection began: a row
  // like a trade's for the cap, one cell wide.
  const tapeGapTemplate = (function () {
    const tr = document.createElement('tr');
    tr.className = 'tas-gap';
    td(tr, '', '').appendChild(document.createTextNode(''));
    tr.cells[0].colSpan = 4;
    return tr;
  })();

  // Queued like a trade, so that a held tape keeps it in order with the trades around it; it is
  // not one of the new trades the button counts.
  function queueTapeGap(text) {
    pendingTrades.push({ gap: text });
    if (pendingTrades.length > 2 * MAX_TAS_ROWS) {
      pendingTrades = pendingTrades.slice(-MAX_TAS_ROWS);
    }
    requestTapeFrame();
  }

  function fillTapeRow(tr, t, tick, cls) {
    setClass(tr, cls);
    const cells = tr.cells;
    setClass(cells[1], tick);
    setClass(cells[2], tick);
    setData(cells[0].firstChild, t.time == null ? '' : String(t.time));
    setData(cells[1].firstChild, isNum(t.price) ? fmtPrice(t.price) : '--');
    setData(cells[2].firstChild, t.size == null ? '' : String(t.size));
    setData(cells[3].firstChild, t.exchange == null ? '' : String(t.exchange));
  }

  // Writes the waiting trades, from the tape's own frame or from a ladder update.
  function flushTrades() {
    if (pendingTrades.length === 0) return;
    // Held: the trades wait in the queue (data, never rows) and the button counts them.
    if (tapeHeld()) {
      showQueuedCount();
      return;
    }
    if (tapeTimer !== null) {
      clearTimeout(tapeTimer);
      tapeTimer = null;
    }
    lastTapeWrite = performance.now();
    const queued = pendingTrades.length > MAX_TAS_ROWS ? pendingTrades.slice(-MAX_TAS_ROWS) : pendingTrades;
    pendingTrades = [];
    queuedCount = 0;
    writeTape(queued);
    showQueuedCount();
  }

  // The new trades go on top, newest first. Once the tape is full, the rows that fall off the
  // bottom are the ones that come back on top with the new trades' texts: the tape never builds
  // more rows than it shows, and the rows in between keep their content and layout.
  function writeTape(queued) {
    const count = queued.length;
    const shown = tasBody.rows.length;
    let recycled = Math.max(0, shown + count - MAX_TAS_ROWS);
    const frag = document.createDocumentFragment();
    for (let i = count - 1; i >= 0; i--) {
      const item = queued[i];
      const isGap = item.gap !== undefined;
      let tr = null;
      if (recycled > 0) {
        // Taken out before it is filled, so that filling it touches nothing on screen. A row of
        // another kind counts against the cap like any row but is not refilled as a trade.
        tr = tasBody.lastElementChild;
        tr.remove();
        recycled--;
        // A divider and a trade have different cells: a row of the other kind is not reused.
        if (isGap ? !isGapRow(tr) : !isTradeRow(tr)) tr = null;
      }
      if (isGap) {
        if (tr === null) tr = tapeGapTemplate.cloneNode(true);
        setData(tr.cells[0].firstChild, item.gap);
      } else {
        if (tr === null) tr = tapeRowTemplate.cloneNode(true);
        fillTapeRow(tr, item.trade, item.tick, item.cls);
      }
      frag.appendChild(tr);
    }
    tasBody.insertBefore(frag, tasBody.firstChild);
  }

  function isTradeRow(tr) {
    return tr.cells.length === 4 && !tr.classList.contains('tas-gap');
  }

  function isGapRow(tr) {
    return tr.cells.length === 1 && tr.classList.contains('tas-gap');
  }

  function clearTape() {
    pendingTrades = [];
    queuedCount = 0;
    showQueuedCount();
    tasBody.replaceChildren();
  }

  // A tape that can be read: while the pointer is over it or it is scrolled away from the top,
  // new trades do not move the rows under the eye. They wait in the queue, a button at the top
  // counts them and goes back to the live top; the pointer leaving a tape at its top does too.
  // Both states are kept from their events, so that deciding never makes the engine lay out.
  let pointerOnTape = false;
  let tapeScrolledAway = false;

  function tapeHeld() {
    return pointerOnTape || tapeScrolledAway;
  }

  function showQueuedCount() {
    const show = queuedCount > 0 && tapeHeld();
    setText(tasNewBtn, show ? queuedCount + ' new \u25B2' : '');
    tasNewBtn.classList.toggle('hidden', !show);
  }

  function releaseTape() {
    if (tapeHeld()) return;
    showQueuedCount();
    if (pendingTrades.length > 0) requestTapeFrame();
  }

  tasPanel.addEventListener('mouseenter', function () {
    pointerOnTape = true;
  });

  tasPanel.addEventListener('mouseleave', function () {
    pointerOnTape = false;
    releaseTape();
  });

  tasScroll.addEventListener(
    'scroll',
    function () {
      const away = tasScroll.scrollTop > 1;
      if (away === tapeScrolledAway) return;
      tapeScrolledAway = away;
      releaseTape();
    },
    { passive: true }
  );

  // Asked for the live tape: it stays live under the pointer until the pointer leaves and comes
  // back.
  tasNewBtn.addEventListener('click', function () {
    pointerOnTape = false;
    tapeScrolledAway = false;
    tasScroll.scrollTop = 0;
    releaseTape();
  });

  // ---- Connection and feed health ----

  // The session's symbol as the last "connection-status" named it ('' for none).
  let sessionSymbol = null;
  // The running session's last "feed-health", null until its first arrives.
  let health = null;
  // Whether the back end reports feed health at all; until it does, a session looks live.
  let healthReported = false;
  // `since` of the session's latest connection; a different one is a new connection.
  let connectionSince = null;
  // While down and waiting: performance.now() at which the next attempt is due, and the timer
  // that counts the seconds down to it between reports.
  let retryDeadline = null;
  let retryTimer = null;
  // The status text the session's state last called for. A report that calls for the same text
  // does not write it, so the error of the user's last action stays until something changes.
  let statusShown = null;
  // Set by a Save that moves the feed to another relay: the next session starts a new tape.
  let clearTapeOnNewSession = false;

  // The toolbar's dot class and status text for the running session. Green only while the relay
  // answers; amber, with what is happening, while it does not or while there is no connection.
  function sessionLook() {
    if (health === null) {
      if (healthReported) return ['reconnecting', 'Connecting\u2026'];
      return ['connected', sessionSymbol ? sessionSymbol : 'Connected'];
    }
    if (health.state === 'live') return ['connected', sessionSymbol ? sessionSymbol : 'Connected'];
    if (health.state === 'stale') return ['reconnecting', 'No answer from relay'];
    // Whole seconds, rounded up: "in 1 s" until the attempt is due.
    const left = retryDeadline === null ? 0 : Math.ceil((retryDeadline - performance.now()) / 1000);
    if (left > 0) return ['reconnecting', 'Reconnecting in ' + left + ' s'];
    const hadConnection = connectionSince !== null || health.reconnects > 0;
    return ['reconnecting', hadConnection ? 'Reconnecting\u2026' : 'Connecting\u2026'];
  }

  // Writes the session's look (dot, status text, dimming, footer readout), each only where it
  // changed; `force` writes the status text even when the state calls for the same one.
  function showSession(force) {
    const look = sessionLook();
    setClass(statusDot, look[0]);
    setClass(bookSide, look[0] === 'connected' ? '' : 'stale');
    if (force || look[1] !== statusShown) {
      statusShown = look[1];
      setText(statusText, look[1]);
    }
    showFeedHealth();
    scheduleRetryCountdown();
  }

  function stopRetryCountdown() {
    if (retryTimer !== null) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
  }

  // While a reconnection is pending the status text counts down on its own, one change a second;
  // nothing is scheduled otherwise.
  function scheduleRetryCountdown() {
    stopRetryCountdown();
    if (!connected || health === null || health.state !== 'down' || retryDeadline === null) return;
    const remaining = retryDeadline - performance.now();
    if (remaining <= 0) return;
    // Just past the moment the rounded-up seconds drop by one.
    const delay = remaining - (Math.ceil(remaining / 1000) - 1) * 1000 + 1;
    retryTimer = setTimeout(function () {
      retryTimer = null;
      showSession(false);
    }, delay);
  }

  function showFeedHealth() {
    const hide = !connected || health === null;
    if (feedHealth.hidden !== hide) feedHealth.hidden = hide;
    if (hide) return;
    const h = health;
    setClass(feedHealth, h.state);
    setData(feedRateText, (isNum(h.rate) ? fmtCount(h.rate) : '--') + ' msg/s');
    setData(feedAgeText, isNum(h.age_ms) ? (h.age_ms / 1000).toFixed(1) + ' s' : '--');
    setClass(feedAge, isNum(h.age_ms) && h.age_ms > FEED_AGE_AMBER_MS ? 'old' : '');
    setData(feedGapsText, 'gaps ' + (isNum(h.gaps) ? fmtCount(h.gaps) : '--'));
    const missed = isNum(h.missed) ? fmtCount(h.missed) + ' messages missed' : '';
    if (feedGaps.title !== missed) feedGaps.title = missed;
    setData(feedReconnectsText, 'reconnects ' + (isNum(h.reconnects) ? fmtCount(h.reconnects) : '--'));
  }

  // Takes in a "feed-health" report (also the one get_state carries); a report that names a
  // connection other than the last one marks the gap on the tape.
  function takeFeedHealth(h) {
    healthReported = true;
    const state = h.state === 'live' || h.state === 'stale' ? h.state : 'down';
    health = {
      state: state,
      rate: h.rate,
      age_ms: h.age_ms,
      gaps: h.gaps,
      missed: h.missed,
      reconnects: h.reconnects,
      transport: h.transport,
    };
    retryDeadline = state === 'down' && isNum(h.retry_ms) ? performance.now() + h.retry_ms : null;
    if (isNum(h.since)) {
      if (connectionSince !== null && h.since !== connectionSince) {
        queueTapeGap('\u2014 reconnected ' + fmtClock(h.since) + ' \u2014');
      }
      connectionSince = h.since;
    }
  }

  // Starts a new tape: another symbol's or another relay's trades do not continue the old ones.
  function newTape() {
    lastTradePrice = null;
    clearTape();
  }

  // Set when get_state reported a running session: that session's own "connection-status" may
  // still be on its way, and must not be taken for a session replacing it.
  let stateSessionSymbol = null;

  // `sameSession`: the report describes the running session (get_state), never a new one.
  function setConnectedLook(isConnected, symbol, sameSession) {
    const name = symbol == null ? '' : String(symbol);
    const echo = isConnected && stateSessionSymbol !== null && name === stateSessionSymbol;
    stateSessionSymbol = null;
    const replaced = isConnected && connected && !sameSession && !echo;
    connected = isConnected;
    if (isConnected) {
      if ((sessionSymbol !== null && name !== sessionSymbol) || clearTapeOnNewSession) newTape();
      clearTapeOnNewSession = false;
      sessionSymbol = name;
      if (replaced) {
        // A session took the place of the running one: what its feed is doing is not known yet.
        health = null;
        retryDeadline = null;
        connectionSince = null;
      }
      showSession(true);
    } else {
      // The book, statistics and tape stay for reference, dimmed, with the time they stopped.
      health = null;
      retryDeadline = null;
      connectionSince = null;
      stopRetryCountdown();
      statusShown = null;
      setClass(statusDot, 'disconnected');
      setText(statusText, 'Disconnected ' + fmtClock(Date.now()));
      setClass(bookSide, 'stale');
      showFeedHealth();
      if (luldDot.className === 'luld-dot down') showLuldGone();
    }
    connectBtn.textContent = isConnected ? 'Disconnect' : 'Connect';
    connectBtn.className = isConnected ? 'connected' : '';
    connectBtn.disabled = false;
  }

  function connectAction() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (!symbol) return;
    symbolInput.value = symbol;
    stateSessionSymbol = null;
    statusText.textContent = 'Connecting\u2026';
    connectBtn.disabled = true;
    lastTradePrice = null;
    clearTape();
    resetStats();
    invoke('connect', { symbol: symbol, depth: parseInt(depthSlider.value, 10) }).catch(function (e) {
      statusText.textContent = 'Error: ' + errorText(e);
      connectBtn.disabled = false;
    });
  }

  function disconnectAction() {
    connectBtn.disabled = true;
    invoke('disconnect')
      .catch(function (e) {
        statusText.textContent = 'Error: ' + errorText(e);
      })
      .then(function () {
        connectBtn.disabled = false;
      });
  }

  function showCompanyInfo(info) {
    let text = info.long_name == null ? '' : String(info.long_name);
    const industry = info.industry == null ? '' : String(info.industry);
    const category = info.category == null ? '' : String(info.category);
    if (industry || category) text += ' | ' + industry + ' / ' + category;
    companyInfo.textContent = text;
  }

  // ---- Depth control ----

  function depthChanged(depth) {
    depthValue.textContent = String(depth);
    renderBookAtDepth();
    clearTimeout(depthDebounceTimer);
    depthDebounceTimer = setTimeout(function () {
      depthDebounceTimer = null;
      invoke('set_depth', { depth: depth });
    }, DEPTH_DEBOUNCE_MS);
  }

  function stepDepth(delta) {
    const min = parseInt(depthSlider.min, 10);
    const max = parseInt(depthSlider.max, 10);
    const current = parseInt(depthSlider.value, 10);
    const next = Math.min(max, Math.max(min, current + delta));
    if (next === current) return;
    depthSlider.value = String(next);
    depthChanged(next);
  }

  // ---- Settings dialog ----

  let settingsOpening = false;
  // The L2 relay's address as get_settings gave it when the dialog opened; null when unknown.
  let relayAtOpening = null;

  function settingsOpen() {
    return !settingsOverlay.classList.contains('hidden');
  }

  function maskApiKey() {
    settingsApikey.type = 'password';
    apikeyToggle.title = 'Show key';
  }

  // save_settings refuses a URL the feed clients could not use with a text that starts with the
  // URL's name, as the dialog labels it; such a refusal is shown under the fields, next to what
  // the user can correct. The QUIC URL has no field here.
  const REFUSED_URLS = [
    ['L2 WebSocket URL: ', settingsRemote],
    ['LULD WebSocket URL: ', settingsLuld],
    ['QUIC URL: ', null],
  ];

  function showRefusal(text) {
    for (const [prefix, field] of REFUSED_URLS) {
      if (text.startsWith(prefix)) {
        settingsError.textContent = text;
        if (field) field.focus();
        return true;
      }
    }
    return false;
  }

  // ---- Display options ----

  // The display options' fields: the member save_display takes, the field, where its refusal is
  // shown and the name the dialog gives it.
  const DISPLAY_FIELDS = [
    ['tape_min', settingsTapeMin, $('settings-tape-min-error'), 'Tape minimum size'],
    ['large_print', settingsLargePrint, $('settings-large-print-error'), 'Large print size'],
    ['tape_colours', settingsTapeColours, $('settings-tape-colours-error'), 'Tape colours'],
  ];

  function isCount(v) {
    return Number.isSafeInteger(v) && v >= 0;
  }

  // Takes the options the back end confirmed; a member it does not answer as expected keeps its
  // value.
  function applyDisplay(d) {
    if (d == null) return;
    if (isCount(d.tape_min)) display.tape_min = d.tape_min;
    if (isCount(d.large_print)) display.large_print = d.large_print;
    if (d.tape_colours === 'tick' || d.tape_colours === 'quote') display.tape_colours = d.tape_colours;
  }

  function fillDisplayFields() {
    settingsTapeMin.value = String(display.tape_min);
    settingsLargePrint.value = String(display.large_print);
    settingsTapeColours.value = display.tape_colours;
  }

  function showDisplayError(field, errorEl, text) {
    errorEl.textContent = text;
    field.classList.toggle('invalid', text !== '');
  }

  function clearDisplayErrors() {
    for (const [, field, errorEl] of DISPLAY_FIELDS) showDisplayError(field, errorEl, '');
  }

  // The dialog's display options as save_display takes them, or null when a field holds anything
  // but a whole number of 0 or more: then each such field says so and the first has the focus.
  function readDisplayFields() {
    const values = {};
    let firstBad = null;
    for (const [key, field, errorEl, label] of DISPLAY_FIELDS) {
      if (key === 'tape_colours') {
        values[key] = field.value === 'quote' ? 'quote' : 'tick';
        continue;
      }
      const typed = field.value.trim();
      const n = /^[0-9]+$/.test(typed) ? Number(typed) : NaN;
      if (Number.isSafeInteger(n)) {
        values[key] = n;
      } else {
        showDisplayError(field, errorEl, /^[0-9]+$/.test(typed) ? label + ' is too large' : label + ' must be a whole number, 0 or more');
        if (firstBad === null) firstBad = field;
      }
    }
    if (firstBad !== null) {
      firstBad.focus();
      return null;
    }
    return values;
  }

  // save_display names the field it refuses; the refusal goes next to that field. Anything else
  // is reported as a failed save.
  function showDisplayRefusal(text) {
    for (const [key, field, errorEl, label] of DISPLAY_FIELDS) {
      if (text.indexOf(key) !== -1 || text.indexOf(label) !== -1) {
        showDisplayError(field, errorEl, text);
        field.focus();
        return;
      }
    }
    window.alert('Failed to save settings: ' + text);
  }

  function openSettings() {
    // Reopening while open (or while opening) would overwrite what the user is typing.
    if (settingsOpen() || settingsOpening) return;
    settingsOpening = true;
    settingsError.textContent = '';
    clearDisplayErrors();
    fillDisplayFields();
    // The key is shown in clear only while the user asks for it, never on its own at opening.
    if (settingsApikey.type !== 'password') maskApiKey();
    invoke('get_settings')
      .then(function (s) {
        settingsRemote.value = s.remote == null ? '' : String(s.remote);
        relayAtOpening = settingsRemote.value.trim();
        settingsLuld.value = s.luld_ws_url == null ? '' : String(s.luld_ws_url);
        settingsApikey.value = s.api_key == null ? '' : String(s.api_key);
      })
      .catch(function (e) {
        relayAtOpening = null;
        console.error('get_settings failed:', e);
      })
      .then(function () {
        settingsOpening = false;
        settingsOverlay.classList.remove('hidden');
        settingsApikey.focus();
      });
  }

  function closeSettings() {
    settingsOverlay.classList.add('hidden');
  }

  // The display options are checked before anything is saved; the connection settings are saved
  // first, then the display options when they changed, which apply to the trades that arrive
  // from then on.
  function saveSettings() {
    settingsError.textContent = '';
    clearDisplayErrors();
    const displayValues = readDisplayFields();
    if (displayValues === null) return;
    settingsSave.disabled = true;
    const remote = settingsRemote.value.trim();
    // Saving while connected starts the session again; through another relay (the QUIC feed does
    // not use this one) its trades start a new tape. The new session's "connection-status" marks
    // where the old relay's trades end.
    stateSessionSymbol = null;
    clearTapeOnNewSession =
      connected && remote !== relayAtOpening && !(health !== null && health.transport === 'quic');
    invoke('save_settings', {
      remote: remote,
      apiKey: settingsApikey.value,
      luldWsUrl: settingsLuld.value.trim(),
    })
      .then(
        function () {
          // Unchanged options are not saved again.
          if (DISPLAY_FIELDS.every(([key]) => displayValues[key] === display[key])) {
            closeSettings();
            return undefined;
          }
          return invoke('save_display', displayValues).then(
            function (d) {
              applyDisplay(d == null ? displayValues : d);
              closeSettings();
            },
            function (e) {
              showDisplayRefusal(errorText(e));
            }
          );
        },
        function (e) {
          clearTapeOnNewSession = false;
          const text = errorText(e);
          if (!showRefusal(text)) window.alert('Failed to save settings: ' + text);
        }
      )
      .then(function () {
        settingsSave.disabled = false;
        // A refusal that names no field of the dialog leaves the focus on Save, so that Enter
        // tries again: disabling the button dropped the focus, and where a browser puts it then
        // is its own choice.
        if (settingsError.textContent !== '' && !settingsOverlay.contains(document.activeElement)) {
          settingsSave.focus();
        }
      });
  }

  // ---- Events from the back end ----

  bridge.listen('depth-update', function (d) {
    lastBids = Array.isArray(d.bids) ? d.bids : [];
    lastAsks = Array.isArray(d.asks) ? d.asks : [];
    lastBidFlow = flowOn && Array.isArray(d.bid_flow) ? d.bid_flow : null;
    lastAskFlow = flowOn && Array.isArray(d.ask_flow) ? d.ask_flow : null;
    renderBook(lastBids, lastAsks, lastBidFlow, lastAskFlow);
    // The trades that came since the tape's last write go into the frame that shows this update.
    flushTrades();
    setText(tobBid, isNum(d.best_bid) ? fmtPrice(d.best_bid) : '--');
    setText(tobAsk, isNum(d.best_ask) ? fmtPrice(d.best_ask) : '--');
    setText(tobSpread, isNum(d.spread) ? d.spread.toFixed(4) : '--');
    setText(updateCount, 'Updates: ' + d.update_count);
    setText(spreadDisplay, isNum(d.spread) ? 'Spread: $' + fmtPrice(d.spread) : 'Spread: --');
    updateStats(d);
  });

  bridge.listen('connection-status', function (s) {
    setConnectedLook(!!s.connected, s.symbol);
  });

  // Once a second while a session exists and at once on each change. One that arrives before
  // the "connection-status" of its session is kept for it.
  bridge.listen('feed-health', function (h) {
    if (h === null || typeof h !== 'object') return;
    takeFeedHealth(h);
    if (connected) showSession(false);
  });

  bridge.listen('company-info', function (info) {
    showCompanyInfo(info);
  });

  bridge.listen('trade-update', function (t) {
    renderTrade(t);
  });

  function showLuldGone() {
    luldDot.className = 'luld-dot disconnected';
    luldBar.style.display = 'none';
    luldUp.textContent = '--';
    luldDown.textContent = '--';
  }

  bridge.listen('luld-connection-status', function (s) {
    if (s.connected) {
      luldDot.className = 'luld-dot connected';
    } else if (luldCheckbox.checked && connected) {
      // The band the session should have is missing: it says so instead of vanishing.
      luldDot.className = 'luld-dot down';
      luldUp.textContent = '--';
      luldDown.textContent = '--';
      luldBar.style.display = 'flex';
    } else {
      showLuldGone();
    }
  });

  // A band is shown only when both limits are prices (finite, above 0) and it is the session's
  // symbol's (or names none). Another symbol's band is ignored; a band of this symbol without
  // two prices clears the shown limits, as no band is known then.
  bridge.listen('luld-update', function (u) {
    const bandSymbol = u.symbol == null ? '' : String(u.symbol).toUpperCase();
    if (bandSymbol !== '' && bandSymbol !== String(sessionSymbol || '').toUpperCase()) return;
    const valid = isNum(u.limit_up) && isNum(u.limit_down) && u.limit_up > 0 && u.limit_down > 0;
    luldUp.textContent = valid ? fmtPrice(u.limit_up) : '--';
    luldDown.textContent = valid ? fmtPrice(u.limit_down) : '--';
    luldBar.style.display = 'flex';
  });

  // ---- User actions ----

  connectBtn.addEventListener('click', function () {
    if (connected) disconnectAction();
    else connectAction();
  });

  symbolInput.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      connectAction();
    } else if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
      // Handled here so that the document's handler does not close a second time.
      e.preventDefault();
      e.stopPropagation();
      invoke('close_window');
    }
  });

  depthSlider.addEventListener('input', function () {
    depthChanged(parseInt(depthSlider.value, 10));
  });

  statsCheckbox.addEventListener('change', function () {
    showStatsBars(statsCheckbox.checked);
    invoke('set_stats_visible', { visible: statsCheckbox.checked });
  });

  flowCheckbox.addEventListener('change', function () {
    setFlowColumns(flowCheckbox.checked);
    invoke('set_flow', { on: flowCheckbox.checked });
  });

  aotCheckbox.addEventListener('change', function () {
    invoke('set_always_on_top', { enabled: aotCheckbox.checked });
  });

  // ---- Recording (REC) ----

  const recBtn = $('rec-btn');
  let recording = false;

  // The button shows whether sessions are recorded and into which file, or why they are not.
  function showRecording(r) {
    recording = !!r.recording;
    recBtn.classList.toggle('recording', recording);
    recBtn.classList.toggle('unavailable', !recording && r.error != null);
    if (r.error != null) {
      recBtn.title = String(r.error);
    } else if (recording && r.file != null) {
      recBtn.title = 'Recording into ' + String(r.file);
    } else if (recording) {
      recBtn.title = 'Recording every session';
    } else {
      recBtn.title = 'Record the session';
    }
  }

  recBtn.addEventListener('click', function () {
    invoke('set_recording', { on: !recording })
      .then(showRecording)
      .catch(function (e) {
        showRecording({ recording: false, file: null, error: e && e.message ? e.message : String(e) });
      });
  });

  bridge.listen('recording-status', showRecording);

  luldCheckbox.addEventListener('change', function () {
    invoke('set_luld_enabled', { enabled: luldCheckbox.checked });
    if (!luldCheckbox.checked) {
      luldBar.style.display = 'none';
      luldUp.textContent = '--';
      luldDown.textContent = '--';
    }
  });

  settingsBtn.addEventListener('click', openSettings);
  settingsCancel.addEventListener('click', closeSettings);
  settingsSave.addEventListener('click', saveSettings);

  settingsOverlay.addEventListener('click', function (e) {
    if (e.target === settingsOverlay) closeSettings();
  });

  apikeyToggle.addEventListener('click', function () {
    if (settingsApikey.type === 'password') {
      settingsApikey.type = 'text';
      apikeyToggle.title = 'Hide key';
    } else {
      maskApiKey();
    }
  });

  document.addEventListener('keydown', function (e) {
    if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
      e.preventDefault();
      invoke('close_window');
      return;
    }
    if (e.ctrlKey && e.key === ',') {
      e.preventDefault();
      openSettings();
      return;
    }
    if (e.key === 'Escape') {
      if (settingsOpen()) closeSettings();
      else openSettings();
      return;
    }
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    if (textFields.indexOf(document.activeElement) !== -1) return;
    if (e.key === '+' || e.key === '=') {
      e.preventDefault();
      stepDepth(1);
    } else if (e.key === '-') {
      e.preventDefault();
      stepDepth(-1);
    }
  });

  // ---- Page load ----

  function init() {
    invoke('get_state')
      .then(function (s) {
        if (s.symbol != null) symbolInput.value = String(s.symbol);
        depthSlider.value = String(s.depth);
        depthValue.textContent = String(s.depth);
        if (s.feed_health != null) takeFeedHealth(s.feed_health);
        else if (s.feed_health === null) healthReported = true;
        if (s.connected) {
          const alreadyShown = connected;
          setConnectedLook(true, s.symbol, true);
          // Unless its "connection-status" came first, it is still to come.
          if (!alreadyShown) stateSessionSymbol = sessionSymbol;
        }
        if (s.company_info != null) showCompanyInfo(s.company_info);
        statsCheckbox.checked = !!s.stats_visible;
        showStatsBars(!!s.stats_visible);
        aotCheckbox.checked = !!s.always_on_top;
        luldCheckbox.checked = !!s.luld_enabled;
        showRecording({ recording: s.recording, file: s.recording_file, error: s.recording_error });
      })
      .catch(function (e) {
        console.error('init failed:', e);
      })
      .then(function () {
        return invoke('get_display').then(
          function (d) {
            if (d == null) return;
            applyDisplay(d);
            flowCheckbox.checked = d.flow === true;
            setFlowColumns(d.flow === true);
            // The last symbol waits in the field; it is connected only when the user says so.
            // A session already running (from the command line) keeps its own symbol.
            if (!connected && symbolInput.value === '' && typeof d.last_symbol === 'string') {
              symbolInput.value = d.last_symbol;
            }
          },
          function (e) {
            console.error('get_display failed:', e);
          }
        );
      })
      .then(function () {
        if (!connected) symbolInput.focus();
      });
  }

  init();
})();
