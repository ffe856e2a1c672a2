// The chart pane: its columns (the back end's history, then one "chart-column" event a tick,
// into the store of chart_draw.js), showing and hiding it (the toolbar's checkbox, set_chart, the
// saved choice). The drawing is chart_draw.js's, the pointer and the pane's controls
// chart_input.js's.

import { $ } from './dom.js';
import { invoke } from './commands.js';
import * as data from './chart_data.js';
import * as draw from './chart_draw.js';
import { showLive } from './chart_input.js';

export { MARGIN, store, requestFull, redrawNow, setLevels } from './chart_draw.js';

const store = draw.store;
const pane = $('chart-pane');
const checkbox = $('chart-checkbox');

export function showColumn(p) {
  draw.columnsAdded(data.addColumn(store, p));
}

// Marks on the page's performance timeline for a history load: asked, received, decoded,
// drawn (read by bench/chart-history); each load replaces the previous one's.
const MARKS = ['chart-history-asked', 'chart-history-received', 'chart-history-decoded', 'chart-history-drawn'];
function mark(i) {
  if (i === 0) for (const m of MARKS) performance.clearMarks(m);
  performance.mark(MARKS[i]);
}

function loadHistory() {
  mark(0);
  return invoke('get_chart_history').then(
    function (h) {
      mark(1);
      const keep = store.columns.slice();
      data.loadHistory(store, h);
      // Columns that came while the history was on its way.
      for (const c of keep) {
        const last = store.columns[store.columns.length - 1];
        if (last === undefined || c.t > last.t) store.columns.push(c);
      }
      mark(2);
      draw.historyLoaded();
      mark(3);
    },
    function (e) {
      console.error('get_chart_history failed:', e);
    }
  );
}

// Shows or hides the pane; on showing, the history comes first.
export function setChartShown(on) {
  checkbox.checked = on;
  pane.classList.toggle('hidden', !on);
  draw.show(on);
  if (!on) return;
  showLive();
  loadHistory();
}

checkbox.addEventListener('change', function () {
  const on = checkbox.checked;
  setChartShown(on);
  invoke('set_chart', { on: on }).catch(function (e) {
    console.error('set_chart failed:', e);
  });
});
