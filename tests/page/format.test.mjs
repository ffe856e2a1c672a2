// The page's number and time formats, checked without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fmtClock, fmtCount, fmtFlow, fmtPrice, fmtSigned, fmtVolume, venueName } from '../../ui/format.js';

const CASES = [
  // Whole cents keep two decimals; below $1 four.
  [fmtPrice, 187.5, '187.50'],
  [fmtPrice, 12.3, '12.30'],
  [fmtPrice, 1, '1.00'],
  [fmtPrice, 100, '100.00'],
  [fmtPrice, 0.5, '0.5000'],
  [fmtPrice, 0.05, '0.0500'],
  [fmtPrice, 0.5123, '0.5123'],
  // Sub-cent digits are shown, up to four decimals: 5.125 is no 5.13.
  [fmtPrice, 5.125, '5.125'],
  [fmtPrice, 5.1299, '5.1299'],
  [fmtPrice, 5.105, '5.105'],
  [fmtPrice, 2.0001, '2.0001'],
  [fmtPrice, 1234.567, '1234.567'],
  // Beyond four decimals a price is rounded, and may come out whole cents.
  [fmtPrice, 5.12999, '5.13'],
  [fmtPrice, 5.12341, '5.1234'],
  [fmtPrice, 0.12345, '0.1235'],
  [fmtVolume, 999, '999'],
  [fmtVolume, 1000, '1K'],
  [fmtVolume, 1499999, '1.5M'],
  [fmtFlow, 999, '+999'],
  [fmtFlow, -999, '\u2212999'],
  [fmtFlow, 1000, '+1.0K'],
  [fmtFlow, -999949, '\u2212999.9K'],
  // Rounded to one decimal this would read "1000.0K".
  [fmtFlow, 999950, '+1.0M'],
  [fmtCount, 0, '0'],
  [fmtCount, 999, '999'],
  [fmtCount, 1000, '1,000'],
  [fmtCount, 1234567.6, '1,234,568'],
  [venueName, '', 'L1'],
  [venueName, null, 'L1'],
  [venueName, 'ARCA', 'ARCA'],
];

test('formats a table of values', () => {
  for (const [fn, value, want] of CASES) assert.equal(fn(value), want, `${fn.name}(${value})`);
});

test('a signed statistic shows + from zero on', () => {
  assert.equal(fmtSigned(0, 2), '+0.00');
  assert.equal(fmtSigned(1.234, 1), '+1.2');
  assert.equal(fmtSigned(-0.5, 2), '-0.50');
});

test('clock times are local, with two digits each', () => {
  assert.equal(fmtClock(new Date(2027, 0, 3, 9, 5, 7).getTime()), '09:05:07');
  assert.equal(fmtClock(new Date(2027, 0, 3, 23, 59, 59, 999).getTime()), '23:59:59');
});
