// The statistics bars: book pressure, its z-score, cumulative delta, ticks, volume and VWAP, and
// the switch that shows or hides them with the quote line.

import { fmtPrice, fmtSigned, fmtVolume, isNum } from './format.js';
import { $, setClass, setText } from './dom.js';
import { invoke } from './commands.js';

const statsCheckbox = $('stats-checkbox');
const statsBar = $('stats-bar');
const volumeBar = $('volume-bar');
const quoteLine = $('quote-line');
const statPressure = $('stat-pressure');
const statZscore = $('stat-zscore');
const statDelta = $('stat-delta');
const statTicks = $('stat-ticks');
const statVol = $('stat-vol');
const statVwap = $('stat-vwap');

function setStat(el, text, bull, bear) {
  setText(el, text);
  setClass(el, bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value');
}

// Takes the statistics a "depth-update" carries.
export function updateStats(d) {
  const p = d.pressure;
  if (isNum(p)) setStat(statPressure, p.toFixed(2), p > 1.05, p < 0.95);
  else setStat(statPressure, '--', false, false);

  const z = d.pressure_z;
  if (isNum(z)) setStat(statZscore, fmtSigned(z, 2), z > 1, z < -1);
  else setStat(statZscore, '--', false, false);

  const delta = d.cumulative_delta;
  if (isNum(delta)) setStat(statDelta, fmtSigned(delta, 1), delta > 0.5, delta < -0.5);
  else setStat(statDelta, '--', false, false);

  const up = d.upticks;
  const down = d.downticks;
  setStat(statTicks, '\u2191' + up + ' \u2193' + down, up > down + 2, down > up + 2);

  if (isNum(d.total_volume) && d.total_volume > 0) setText(statVol, fmtVolume(d.total_volume));
  if (isNum(d.vwap) && d.vwap > 0) setText(statVwap, fmtPrice(d.vwap));
}

export function resetStats() {
  [statPressure, statZscore, statDelta, statTicks, statVol, statVwap].forEach(function (el) {
    setStat(el, '--', false, false);
  });
}

export function showStatsBars(visible) {
  statsCheckbox.checked = visible;
  const display = visible ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
  quoteLine.style.display = display;
}

statsCheckbox.addEventListener('change', function () {
  showStatsBars(statsCheckbox.checked);
  invoke('set_stats_visible', { visible: statsCheckbox.checked });
});
