// Alerts in the page: the alerts dialog (add, edit, switch on and off, delete; save_alerts'
// refusal shown next to the field it names), the banner and window flash when the back end says
// an alert fired, the list of fired alerts, and the alert levels marked on the ladder's prices.
// The back end evaluates the alerts; this module only edits the list and shows what fired.

import { $ } from './dom.js';
import { errorText, invoke } from './commands.js';
import { fmtPrice } from './format.js';

const alertsBtn = $('alerts-btn');
const overlay = $('alerts-overlay');
const rowsBody = $('alerts-rows');
const addBtn = $('alerts-add');
const saveBtn = $('alerts-save');
const cancelBtn = $('alerts-cancel');
const errorBox = $('alerts-error');
const firedList = $('alerts-fired');
const banner = $('alert-banner');
const bookBody = $('book-body');

const FIRED_KEPT = 50;
const BANNER_MS = 10000;
const FLASH_MS = 1500;
const KINDS = ['last', 'bid', 'ask', 'print', 'luld'];

// The list as the back end last gave or took it: the ladder's marks come from it.
let saved = [];
let currentSymbol = null;
let bannerTimer = null;
let flashTimer = null;
let nextId = 1;

export function alertsOpen() {
  return !overlay.classList.contains('hidden');
}

// The value field of an alert: its price, size or percent, by kind.
function valueOf(a) {
  if (a.when === 'print') return a.size;
  if (a.when === 'luld') return a.percent;
  return a.price;
}

function option(select, value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  select.appendChild(o);
}

function addRow(a) {
  const tr = document.createElement('tr');
  tr.className = 'alert-row';
  tr.dataset.id = a.id || 'a' + Date.now().toString(36) + '-' + nextId++;
  // A repeat distance the dialog cannot edit is kept as it was while Repeat stays on.
  tr.dataset.repeat = typeof a.repeat === 'number' ? String(a.repeat) : '';
  const cell = (el, member) => {
    const c = document.createElement('td');
    if (member) el.dataset.member = member;
    c.appendChild(el);
    tr.appendChild(c);
    return el;
  };
  const symbol = cell(document.createElement('input'), 'symbol');
  symbol.type = 'text';
  symbol.className = 'alert-symbol';
  symbol.spellcheck = false;
  symbol.value = a.symbol || currentSymbol || '';
  const when = cell(document.createElement('select'), 'when');
  for (const k of KINDS) option(when, k, k);
  when.value = KINDS.includes(a.when) ? a.when : 'last';
  const op = cell(document.createElement('select'), 'op');
  option(op, '>=', '\u2265');
  option(op, '<=', '\u2264');
  option(op, '', 'either');
  op.value = a.op == null ? (when.value === 'luld' ? '' : '>=') : a.op;
  const value = cell(document.createElement('input'), a.when === 'print' ? 'size' : a.when === 'luld' ? 'percent' : 'price');
  value.type = 'text';
  value.className = 'alert-value';
  value.inputMode = 'decimal';
  const v = valueOf(a);
  value.value = v == null ? '' : String(v);
  const repeat = cell(document.createElement('input'), 'repeat');
  repeat.type = 'checkbox';
  repeat.title = 'Repeat';
  repeat.checked = a.repeat !== undefined && a.repeat !== false;
  const enabled = cell(document.createElement('input'), 'enabled');
  enabled.type = 'checkbox';
  enabled.title = 'On';
  enabled.checked = a.enabled !== false;
  const del = cell(document.createElement('button'));
  del.type = 'button';
  del.className = 'alert-delete';
  del.title = 'Delete';
  del.textContent = '\u00D7';
  del.addEventListener('click', () => tr.remove());
  const err = document.createElement('td');
  err.className = 'alert-row-error';
  tr.appendChild(err);
  const fitKind = () => {
    value.dataset.member = when.value === 'print' ? 'size' : when.value === 'luld' ? 'percent' : 'price';
    op.disabled = when.value === 'print';
  };
  when.addEventListener('change', fitKind);
  fitKind();
  rowsBody.appendChild(tr);
  return tr;
}

// The dialog's rows in the alerts file's form. Values are sent as typed numbers (or the text
// itself when it is no number), so the back end's refusal names the field.
function rowsToAlerts() {
  const out = [];
  for (const tr of rowsBody.rows) {
    const get = (m) => tr.querySelector('[data-member="' + m + '"]');
    const when = get('when').value;
    const raw = tr.querySelector('.alert-value').value.trim();
    const num = raw === '' ? null : Number(raw);
    const value = num === null || Number.isFinite(num) ? num : raw;
    const repeatOn = get('repeat').checked;
    const distance = tr.dataset.repeat === '' ? null : Number(tr.dataset.repeat);
    out.push({
      id: tr.dataset.id,
      symbol: get('symbol').value,
      when,
      op: when === 'print' || get('op').value === '' ? null : get('op').value,
      price: when === 'print' || when === 'luld' ? null : value,
      size: when === 'print' ? value : null,
      percent: when === 'luld' ? value : null,
      repeat: repeatOn ? (distance !== null && when !== 'print' ? distance : true) : false,
      enabled: get('enabled').checked,
    });
  }
  return out;
}

function clearErrors() {
  errorBox.textContent = '';
  for (const e of rowsBody.querySelectorAll('.alert-row-error')) e.textContent = '';
  for (const e of rowsBody.querySelectorAll('.field-refused')) e.classList.remove('field-refused');
}

// "Alert N: <member> ..." goes next to that field of row N; anything else under the list.
function showRefusal(text) {
  const m = /^Alert (\d+): (\w+)/.exec(text);
  const tr = m ? rowsBody.rows[Number(m[1]) - 1] : null;
  if (!tr) {
    errorBox.textContent = text;
    return;
  }
  tr.querySelector('.alert-row-error').textContent = text.slice(text.indexOf(':') + 2);
  const field = tr.querySelector('[data-member="' + m[2] + '"]') || tr.querySelector('.alert-value');
  field.classList.add('field-refused');
  field.focus();
}

export function openAlerts() {
  if (alertsOpen()) return;
  clearErrors();
  rowsBody.textContent = '';
  for (const a of saved) addRow(a);
  overlay.classList.remove('hidden');
  invoke('get_alerts')
    .then(function (r) {
      saved = Array.isArray(r && r.alerts) ? r.alerts : [];
      rowsBody.textContent = '';
      for (const a of saved) addRow(a);
      if (r && typeof r.problem === 'string') errorBox.textContent = r.problem;
    })
    .catch(function (e) {
      errorBox.textContent = errorText(e);
    });
}

export function closeAlerts() {
  overlay.classList.add('hidden');
  alertsBtn.focus();
}

function save() {
  clearErrors();
  const list = rowsToAlerts();
  saveBtn.disabled = true;
  invoke('save_alerts', { alerts: list })
    .then(function () {
      saved = list;
      markLevels();
      closeAlerts();
    })
    .catch(function (e) {
      showRefusal(errorText(e));
    })
    .then(function () {
      saveBtn.disabled = false;
    });
}

// ---- What fired ----

function flashWindow() {
  document.body.classList.remove('alert-flash');
  // A fresh animation each time: the class goes back on in the next frame.
  requestAnimationFrame(() => document.body.classList.add('alert-flash'));
  clearTimeout(flashTimer);
  flashTimer = setTimeout(() => document.body.classList.remove('alert-flash'), FLASH_MS);
}

// Takes an "alert" event: {id, symbol, when, what, value, enabled, time_ms}.
export function showAlert(e) {
  if (e === null || typeof e !== 'object') return;
  const text = 'Alert: ' + String(e.symbol) + ' ' + String(e.what);
  banner.textContent = text;
  banner.classList.remove('hidden');
  clearTimeout(bannerTimer);
  bannerTimer = setTimeout(() => banner.classList.add('hidden'), BANNER_MS);
  flashWindow();
  const li = document.createElement('li');
  const t = typeof e.time_ms === 'number' ? new Date(e.time_ms) : new Date();
  li.textContent = t.toLocaleTimeString([], { hour12: false }) + '  ' + text;
  firedList.insertBefore(li, firedList.firstChild);
  while (firedList.children.length > FIRED_KEPT) firedList.lastElementChild.remove();
  // A once alert that switched itself off no longer marks the ladder.
  if (e.enabled === false) {
    for (const a of saved) if (a.id === e.id) a.enabled = false;
    markLevels();
  }
}

// ---- The ladder ----

// Marks the ladder's price cells that stand at an enabled price alert's level (last, bid or ask)
// of the symbol shown. Called after every ladder update.
export function markLevels() {
  const levels = new Set();
  for (const a of saved) {
    if (a.enabled === false || a.price == null || (a.when !== 'last' && a.when !== 'bid' && a.when !== 'ask')) continue;
    if (currentSymbol !== null && String(a.symbol).toUpperCase() !== currentSymbol) continue;
    levels.add(fmtPrice(a.price));
  }
  const marked = bookBody.querySelectorAll('td.alert-level');
  if (levels.size === 0 && marked.length === 0) return;
  for (const td of marked) td.classList.remove('alert-level');
  if (levels.size === 0) return;
  for (const td of bookBody.querySelectorAll('td.bid-price, td.ask-price')) {
    if (levels.has(td.textContent)) td.classList.add('alert-level');
  }
}

// The session's symbol, for new alerts and for the marks.
export function setAlertSymbol(symbol) {
  currentSymbol = typeof symbol === 'string' && symbol !== '' ? symbol.toUpperCase() : null;
  markLevels();
}

export function loadAlerts() {
  return invoke('get_alerts').then(
    function (r) {
      saved = Array.isArray(r && r.alerts) ? r.alerts : [];
      markLevels();
    },
    function (e) {
      console.error('get_alerts failed:', e);
    }
  );
}

alertsBtn.addEventListener('click', openAlerts);
addBtn.addEventListener('click', () => addRow({}).querySelector('.alert-value').focus());
saveBtn.addEventListener('click', save);
cancelBtn.addEventListener('click', closeAlerts);
overlay.addEventListener('click', (e) => {
  if (e.target === overlay) closeAlerts();
});
banner.addEventListener('click', () => banner.classList.add('hidden'));
