// The LULD band: its switch, the dot that says whether the band's feed is connected, and the bar
// with the limits.

import { fmtPrice, isNum } from './format.js';
import { $ } from './dom.js';
import { invoke } from './commands.js';

const luldCheckbox = $('luld-checkbox');
const luldDot = $('luld-dot');
const luldBar = $('luld-bar');
const luldUp = $('luld-up');
const luldDown = $('luld-down');

function clearLimits() {
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function showLuldGone() {
  luldDot.className = 'luld-dot disconnected';
  luldBar.style.display = 'none';
  clearLimits();
}

export function setLuldEnabled(on) {
  luldCheckbox.checked = on;
}

// A "luld-connection-status"; `sessionConnected` whether a Level II session is running.
export function showLuldStatus(s, sessionConnected) {
  if (s.connected) {
    luldDot.className = 'luld-dot connected';
  } else if (luldCheckbox.checked && sessionConnected) {
    // The band the session should have is missing: it says so instead of vanishing.
    luldDot.className = 'luld-dot down';
    clearLimits();
    luldBar.style.display = 'flex';
  } else {
    showLuldGone();
  }
}

// The session ended: a band shown as missing goes with it.
export function sessionEnded() {
  if (luldDot.className === 'luld-dot down') showLuldGone();
}

export function showLuldUpdate(u) {
  luldUp.textContent = isNum(u.limit_up) ? fmtPrice(u.limit_up) : '--';
  luldDown.textContent = isNum(u.limit_down) ? fmtPrice(u.limit_down) : '--';
  luldBar.style.display = 'flex';
}

luldCheckbox.addEventListener('change', function () {
  invoke('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) {
    luldBar.style.display = 'none';
    clearLimits();
  }
});
