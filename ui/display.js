// The display options: their values as the back end last confirmed them (get_display at load,
// save_display on Save), and their fields in the settings dialog. Each option is one entry of
// OPTIONS: the member save_display takes, its kind, its default until the first answer, its
// field, where its refusal is shown and the name the dialog gives it. A count is a whole number
// from `min` (0 unless given) to `max` (any safe integer unless given).

import { $ } from './dom.js';

const OPTIONS = [
  { key: 'tape_min', kind: 'count', initial: 0, field: 'settings-tape-min', label: 'Tape minimum size' },
  { key: 'large_print', kind: 'count', initial: 10000, field: 'settings-large-print', label: 'Large print size' },
  { key: 'tape_colours', kind: ['tick', 'quote'], initial: 'tick', field: 'settings-tape-colours', label: 'Tape colours' },
  { key: 'tape_rows', kind: 'count', min: 50, max: 10000, initial: 200, field: 'settings-tape-rows', label: 'Tape rows' },
  { key: 'high_contrast', kind: 'flag', initial: false, field: 'settings-high-contrast', label: 'High contrast' },
].map(function (o) {
  const field = $(o.field);
  return Object.assign({}, o, { field: field, error: $(o.field + '-error') });
});

// The options now in force, read by the modules they steer; changed only through applyDisplay.
export const display = {};
for (const o of OPTIONS) display[o.key] = o.initial;

function inRange(o, n) {
  return Number.isSafeInteger(n) && n >= (o.min || 0) && (o.max === undefined || n <= o.max);
}

function accepts(o, v) {
  if (o.kind === 'flag') return typeof v === 'boolean';
  return o.kind === 'count' ? inRange(o, v) : o.kind.includes(v);
}

function rangeText(o) {
  return o.max === undefined ? 'a whole number, ' + (o.min || 0) + ' or more' : 'a whole number from ' + (o.min || 0) + ' to ' + o.max;
}

// The text fields, where the page's own keys (depth +/-) do not apply.
export const displayTextFields = OPTIONS.filter((o) => o.kind === 'count').map((o) => o.field);

// Takes the options the back end confirmed; a member it does not answer as expected keeps its
// value.
export function applyDisplay(d) {
  if (d == null) return;
  for (const o of OPTIONS) if (accepts(o, d[o.key])) display[o.key] = d[o.key];
  // High contrast is the whole page's: a class on the root its styles key on.
  document.documentElement.classList.toggle('high-contrast', display.high_contrast);
}

export function fillDisplayFields() {
  for (const o of OPTIONS) {
    if (o.kind === 'flag') o.field.checked = display[o.key];
    else o.field.value = String(display[o.key]);
  }
}

function showDisplayError(o, text) {
  o.error.textContent = text;
  o.field.classList.toggle('invalid', text !== '');
}

export function clearDisplayErrors() {
  for (const o of OPTIONS) showDisplayError(o, '');
}

// The dialog's display options as save_display takes them, or null when a count field holds
// anything but a whole number in its range: then each such field says so and the first has the
// focus.
export function readDisplayFields() {
  const values = {};
  let firstBad = null;
  for (const o of OPTIONS) {
    if (o.kind === 'flag') {
      values[o.key] = o.field.checked;
      continue;
    }
    if (o.kind !== 'count') {
      values[o.key] = o.kind.includes(o.field.value) ? o.field.value : o.kind[0];
      continue;
    }
    const typed = o.field.value.trim();
    const digits = /^[0-9]+$/.test(typed);
    const n = digits ? Number(typed) : NaN;
    if (inRange(o, n)) {
      values[o.key] = n;
    } else {
      const tooLarge = digits && o.max === undefined && !Number.isSafeInteger(n);
      showDisplayError(o, tooLarge ? o.label + ' is too large' : o.label + ' must be ' + rangeText(o));
      if (firstBad === null) firstBad = o.field;
    }
  }
  if (firstBad !== null) {
    firstBad.focus();
    return null;
  }
  return values;
}

export function displayUnchanged(values) {
  return OPTIONS.every((o) => values[o.key] === display[o.key]);
}

// save_display names the field it refuses; the refusal goes next to that field. Returns false
// for a refusal that names none.
export function showDisplayRefusal(text) {
  for (const o of OPTIONS) {
    if (text.indexOf(o.key) !== -1 || text.indexOf(o.label) !== -1) {
      showDisplayError(o, text);
      o.field.focus();
      return true;
    }
  }
  return false;
}
