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

// A "luld-update" while the session's symbol is `sessionSymbol`. A band is shown only when both
// limits are prices (finite, above 0) and it is that symbol's (or names none). Another symbol's
// band is ignored; a band of this symbol without two prices clears the shown limits, as no band
// is known then.
export function showLuldUpdate(u, sessionSymbol) {
  const bandSymbol = u.symbol == null ? '' : String(u.symbol).toUpperCase();
  if (bandSymbol !== '' && bandSymbol !== String(sessionSymbol || '').toUpperCase()) return;
  const valid = isNum(u.limit_up) && isNum(u.limit_down) && u.limit_up > 0 && u.limit_down > 0;
  luldUp.textContent = valid ? fmtPrice(u.limit_up) : '--';
  luldDown.textContent = valid ? fmtPrice(u.limit_down) : '--';
  luldBar.style.display = 'flex';
}

luldCheckbox.addEventListener('change', function () {
  invoke('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) {
    luldBar.style.display = 'none';
    clearLimits();
  }
});
