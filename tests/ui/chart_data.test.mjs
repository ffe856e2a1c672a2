// The chart's data and colour scale, without a browser: decoding of the back end's payloads,
// the store's bound and symbol change, the lookup table, the cutoff's hysteresis, the radii.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as data from '../../ui/chart_data.js';
import { pack } from './chart_pack.mjs';

const plain = (over = {}) => ({
  symbol: 'ABAT', tick: 0.01, base: 500, t0: 1000,
  time: [0, 100], flags: [0, 1], best_bid: [0, null], best_ask: [1, 2],
  counts: [1, 1, 0, 1, 0, 0, 1, 0, 0, 1],
  cells: [0, 10, 1, 20, 1, 5, 2, 30, -3, 4],
  ...over,
});
const payload = (over = {}) => pack(plain(over));
// Decoded columns with their cell views as arrays, to compare.
const decoded = (p) => data.decodeChart(p).map((c) => ({ ...c, bids: Array.from(c.bids), asks: Array.from(c.asks) }));

test('columns decode to absolute ticks, sizes and sides', () => {
  assert.deepEqual(decoded(payload()), [
    { t: 1000, flags: 0, bb: 500, ba: 501, bids: [500, 10], asks: [501, 20], prints: [501, 5, 1] },
    { t: 1100, flags: 1, bb: null, ba: 502, bids: [], asks: [502, 30], prints: [497, 4, 2] },
  ]);
  // The back end's own text of a snapshot (its chart test's): two columns, a print, a gap.
  const fromBackEnd = {
    symbol: 'ABAT', tick: 0.01, base: 499, t0: 1000000, columns: 3, cell_count: 6,
    time: 'AMgBkAM=', flags: 'AAIB', best_bid: 'AAAB', best_ask: 'BwAB', counts: 'AAIAAQAAAAAAAAECAAAA',
    ticks: 'BgYFBQYG', sizes: 'ChQDBwoU',
  };
  assert.deepEqual(decoded(fromBackEnd), [
    { t: 1000000, flags: 0, bb: null, ba: 502, bids: [], asks: [502, 10, 505, 20], prints: [502, 3, 1] },
    { t: 1000100, flags: 2, bb: null, ba: null, bids: [], asks: [], prints: [] },
    { t: 1000300, flags: 1, bb: 499, ba: 502, bids: [499, 7], asks: [502, 10, 505, 20], prints: [] },
  ]);
  const big = { ...payload(), columns: 1, cell_count: 1, time: 'gICAgICAgICAAQ==', counts: 'AQAAAAA=', ticks: 'AA==', sizes: 'AA==',
    flags: 'AA==', best_bid: 'AA==', best_ask: 'AA==' };
  for (const bad of [
    null, 5, payload({ base: 1.5 }),
    { ...payload(), columns: 3 }, // more columns than the lists hold
    { ...payload(), columns: 1 }, // fewer: bytes left over
    { ...payload(), cell_count: 4 }, // counts that do not add up to the cells
    { ...payload(), columns: 1e12 }, // a count no text can hold
    { ...payload(), cell_count: 1e12 },
    { ...payload(), ticks: 'not base64!' },
    { ...payload(), sizes: 'gA==' }, // a varint cut short
    big, // a value past 2^53
    { ...payload(), counts: [1, 1] },
  ]) {
    assert.equal(data.decodeChart(bad), null, JSON.stringify(bad));
  }
});

test('the store skips columns it has, starts afresh for another symbol and keeps its bound', () => {
  const s = data.createStore();
  data.loadHistory(s, payload());
  assert.equal(data.addColumn(s, payload({ time: [100, 0], t0: 900 })), 0, 'both already held');
  const one = pack({ symbol: 'ABAT', tick: 0.01, base: 500, t0: 1200, time: [0], flags: [0], best_bid: [0], best_ask: [1], counts: [0, 0, 0, 0, 0], cells: [] });
  assert.equal(data.addColumn(s, one), 1);
  assert.equal(s.columns.length, 3);
  assert.equal(data.addColumn(s, { ...one, symbol: 'XYZ' }), -1);
  assert.equal(s.columns.length, 1);
  for (let i = 1; i <= data.CAPACITY + 10; i++) data.addColumn(s, { ...one, symbol: 'XYZ', t0: 1200 + i * 100 });
  assert.equal(s.columns.length, data.CAPACITY);
  assert.equal(s.first, 11);
  assert.equal(s.columns[0].t, 1200 + 11 * 100);
});

test('colour and radius rise with size and stop at their cutoffs', () => {
  const lut = data.buildLut(0.6, 1);
  const cutoff = 1000;
  let previous = -1;
  for (const size of [1, 10, 100, 500, 990, 1000]) {
    const k = lut[data.lutIndex(size, cutoff)];
    assert.ok(k > previous, 'intensity rises at ' + size);
    previous = k;
  }
  assert.equal(lut[data.lutIndex(1000, cutoff)], 1);
  assert.equal(data.lutIndex(5000, cutoff), 255, 'above the cutoff: full');
  assert.equal(data.lutIndex(0, cutoff), 0);
  assert.ok(data.buildLut(0.6, 2)[40] > lut[40], 'contrast brightens small sizes');

  let r = 0;
  for (const size of [100, 400, 2500, 9000, 10000]) {
    const next = data.printRadius(size, 100, 10000, 1.5, 10);
    assert.ok(next > r, 'radius rises at ' + size);
    r = next;
  }
  assert.equal(data.printRadius(50000, 100, 10000, 1.5, 10), 10, 'stops at the large size');
  assert.equal(data.printRadius(99, 100, 10000, 1.5, 10), 0, 'below the minimum: not drawn');
  // Area by size: four times the size, twice the radius.
  assert.equal(data.printRadius(4000, 0, 10000, 0, 10), 2 * data.printRadius(1000, 0, 10000, 0, 10));
});

test('the cutoff follows a percentile of the cells and moves only past its margin', () => {
  const sizes = Array.from({ length: 100 }, (_, i) => i + 1);
  assert.equal(data.percentile(sizes, 0.97), 97);
  assert.equal(data.percentile([], 0.97), 0);
  assert.equal(data.nextCutoff(100, 120, 0.3), 100, 'within the margin: kept');
  assert.equal(data.nextCutoff(100, 140, 0.3), 140);
  assert.equal(data.nextCutoff(100, 70, 0.3), 70);
  assert.equal(data.nextCutoff(0, 50, 0.3), 50);
});
