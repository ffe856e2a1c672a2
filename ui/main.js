// Wires the page's modules to the desktop shell: each event from the back end to the modules
// that show it, in order; the page's keyboard shortcuts; and the state restored at load.
//
// The page keeps almost no state: the back end is the source of truth, restored through
// `get_state` at load and kept current through events. Texts from outside are always set as
// text (textContent), never as markup.

import { invoke, listen } from './commands.js';
import * as ladder from './ladder.js';
import * as tape from './tape.js';
import * as stats from './stats.js';
import * as luld from './luld.js';
import * as connection from './connection.js';
import * as settings from './settings.js';
import { showRecording } from './recording.js';
import * as quote from './quote.js';
import { applyDisplay } from './display.js';
import { setAlwaysOnTop } from './always_on_top.js';
import * as alerts from './alerts.js';
import * as chart from './chart.js';
import { zoomKey } from './zoom.js';

// Every event the page takes, with what handles it, called in this order for each event.
const EVENTS = {
  'depth-update': [
    ladder.showDepth,
    alerts.markLevels,
    // The trades that came since the tape's last write go into the frame that shows this update.
    tape.flushTrades,
    ladder.showQuote,
    quote.showQuoteSizes,
    stats.updateStats,
  ],
  'connection-status': [
    (s) => connection.sessionEvent({ type: 'status', connected: !!s.connected, symbol: s.symbol }),
    (s) => alerts.setAlertSymbol(s.symbol),
  ],
  // Once a second while a session exists and at once on each change. One that arrives before
  // the "connection-status" of its session is kept for it.
  'feed-health': [
    (h) => {
      if (h !== null && typeof h === 'object') connection.sessionEvent({ type: 'health', health: h });
    },
  ],
  'company-info': [connection.showCompanyInfo],
  'trade-update': [tape.addTrade, quote.showLastTrade, luld.showLastTrade],
  'luld-connection-status': [(s) => luld.showLuldStatus(s, connection.session.connected)],
  'luld-update': [(u) => luld.showLuldUpdate(u, connection.session.symbol)],
  'recording-status': [showRecording],
  alert: [alerts.showAlert],
  'chart-column': [chart.showColumn],
};

alerts.onLevels(chart.setLevels);

for (const [name, handlers] of Object.entries(EVENTS)) {
  listen(
    name,
    handlers.length === 1
      ? handlers[0]
      : function (payload) {
          for (const handle of handlers) handle(payload);
        }
  );
}

const textFields = [connection.symbolField].concat(settings.settingsTextFields);

document.addEventListener('keydown', function (e) {
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    e.preventDefault();
    invoke('close_window');
    return;
  }
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    settings.openSettings();
    return;
  }
  if (zoomKey(e)) return;
  if (e.key === 'Escape') {
    if (alerts.alertsOpen()) alerts.closeAlerts();
    else if (settings.settingsOpen()) settings.closeSettings();
    else settings.openSettings();
    return;
  }
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  if (textFields.indexOf(document.activeElement) !== -1) return;
  if (alerts.alertsOpen()) return;
  if (e.key === '+' || e.key === '=') {
    e.preventDefault();
    ladder.stepDepth(1);
  } else if (e.key === '-') {
    e.preventDefault();
    ladder.stepDepth(-1);
  }
});

// ---- Page load ----

function restoreState(s) {
  if (s.symbol != null) connection.setSymbolField(String(s.symbol));
  ladder.setDepth(s.depth);
  connection.sessionEvent({ type: 'restore', connected: !!s.connected, symbol: s.symbol, feedHealth: s.feed_health });
  if (s.company_info != null) connection.showCompanyInfo(s.company_info);
  stats.showStatsBars(!!s.stats_visible);
  setAlwaysOnTop(!!s.always_on_top);
  luld.setLuldEnabled(!!s.luld_enabled);
  showRecording({ recording: s.recording, file: s.recording_file, error: s.recording_error });
  alerts.setAlertSymbol(s.symbol);
}

function restoreDisplay(d) {
  if (d == null) return;
  applyDisplay(d);
  ladder.setFlowColumns(d.flow === true);
  ladder.setTotalColumns(d.totals === true);
  chart.setChartShown(d.chart === true);
  // The last symbol waits in the field; it is connected only when the user says so. A session
  // already running (from the command line) keeps its own symbol.
  if (!connection.session.connected && connection.symbolFieldEmpty() && typeof d.last_symbol === 'string') {
    connection.setSymbolField(d.last_symbol);
  }
}

invoke('get_state')
  .then(restoreState)
  .catch(function (e) {
    console.error('init failed:', e);
  })
  .then(function () {
    return invoke('get_display').then(restoreDisplay, function (e) {
      console.error('get_display failed:', e);
    });
  })
  .then(function () {
    if (!connection.session.connected) connection.focusSymbol();
    return alerts.loadAlerts();
  });
