// The settings dialog: the connection settings (relay URLs and API key, the key masked unless
// the user asks to see it), the display options' fields (display.js), Save with its refusals
// shown next to what the user can correct, Cancel, and closing by a click outside.

import { $ } from './dom.js';
import { errorText, invoke } from './commands.js';
import * as displayOptions from './display.js';
import { sessionEvent } from './connection.js';

const settingsBtn = $('settings-btn');
const settingsOverlay = $('settings-overlay');
const settingsRemote = $('settings-remote');
const settingsLuld = $('settings-luld');
const settingsApikey = $('settings-apikey');
const apikeyToggle = $('apikey-toggle');
const settingsSave = $('settings-save');
const settingsCancel = $('settings-cancel');
const settingsError = $('settings-error');

// The dialog's text fields, where the page's own keys do not apply.
export const settingsTextFields = [settingsRemote, settingsLuld, settingsApikey].concat(displayOptions.displayTextFields);

let settingsOpening = false;
// What had the focus when the dialog was asked for: it gets the focus back when the dialog closes.
let focusBeforeOpening = null;
// The L2 relay's address as get_settings gave it when the dialog opened; null when unknown.
let relayAtOpening = null;

export function settingsOpen() {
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

export function openSettings() {
  // Reopening while open (or while opening) would overwrite what the user is typing.
  if (settingsOpen() || settingsOpening) return;
  settingsOpening = true;
  focusBeforeOpening = document.activeElement;
  settingsError.textContent = '';
  displayOptions.clearDisplayErrors();
  displayOptions.fillDisplayFields();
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

export function closeSettings() {
  if (!settingsOpen()) return;
  const hadFocus = settingsOverlay.contains(document.activeElement);
  settingsOverlay.classList.add('hidden');
  const back = focusBeforeOpening;
  focusBeforeOpening = null;
  // Not when the user has put the focus elsewhere meanwhile, nor onto what has gone or is off.
  if ((hadFocus || document.activeElement === document.body) && back && back !== document.body && back.isConnected && !back.disabled) {
    back.focus();
  }
  // The focus leaves the hidden dialog now, for the page's shortcuts, not when a browser gets to it.
  if (settingsOverlay.contains(document.activeElement)) document.activeElement.blur();
}

// The dialog's controls that take the focus, in order.
function focusableControls() {
  return Array.from(settingsOverlay.querySelectorAll('input, select, button')).filter(
    (el) => !el.disabled && el.getClientRects().length > 0
  );
}

// While the dialog is open Tab and Shift+Tab go round its own controls, never to the toolbar
// behind it; Enter in one of its fields saves.
function onDialogKey(e) {
  if (!settingsOpen() || e.ctrlKey || e.altKey || e.metaKey) return;
  if (e.key === 'Tab') {
    const controls = focusableControls();
    if (controls.length === 0) return;
    const at = controls.indexOf(document.activeElement);
    let next = null;
    if (at === -1) next = e.shiftKey ? controls[controls.length - 1] : controls[0];
    else if (e.shiftKey && at === 0) next = controls[controls.length - 1];
    else if (!e.shiftKey && at === controls.length - 1) next = controls[0];
    if (next !== null) {
      e.preventDefault();
      next.focus();
    }
  } else if (e.key === 'Enter' && !e.isComposing) {
    const el = e.target;
    if (!(el instanceof HTMLInputElement || el instanceof HTMLSelectElement) || !settingsOverlay.contains(el)) return;
    e.preventDefault();
    if (!settingsSave.disabled) saveSettings();
  }
}

// The display options are checked before anything is saved; the connection settings are saved
// first, then the display options when they changed, which apply to the trades that arrive
// from then on.
function saveSettings() {
  settingsError.textContent = '';
  displayOptions.clearDisplayErrors();
  const displayValues = displayOptions.readDisplayFields();
  if (displayValues === null) return;
  settingsSave.disabled = true;
  const remote = settingsRemote.value.trim();
  // The new session's "connection-status" marks where the old relay's trades end.
  sessionEvent({ type: 'save', relayChanged: remote !== relayAtOpening });
  invoke('save_settings', {
    remote: remote,
    apiKey: settingsApikey.value,
    luldWsUrl: settingsLuld.value.trim(),
  })
    .then(
      function () {
        // Unchanged options are not saved again.
        if (displayOptions.displayUnchanged(displayValues)) {
          closeSettings();
          return undefined;
        }
        return invoke('save_display', displayValues).then(
          function (d) {
            displayOptions.applyDisplay(d == null ? displayValues : d);
            closeSettings();
          },
          function (e) {
            const text = errorText(e);
            if (!displayOptions.showDisplayRefusal(text)) window.alert('Failed to save settings: ' + text);
          }
        );
      },
      function (e) {
        sessionEvent({ type: 'save-refused' });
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

document.addEventListener('keydown', onDialogKey);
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
