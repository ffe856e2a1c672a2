// The back end's chart payload (chart_json) built from plain lists, for the chart's tests:
// { symbol, tick, base, t0, time: [ms after the previous], flags, best_bid / best_ask: [tick -
// base or null], counts: [5 per column], cells: [tick - base, size, ...] } packed as the back end
// sends it (base64 of LEB128 varints; signed values zigzagged; ticks and best prices as
// differences from the previous one).
function varints(values, signed) {
  const bytes = [];
  for (const x of values) {
    let v = signed ? (x < 0 ? -2 * x - 1 : 2 * x) : x;
    while (v >= 128) {
      bytes.push((v % 128) + 128);
      v = Math.floor(v / 128);
    }
    bytes.push(v);
  }
  return Buffer.from(bytes).toString('base64');
}

function bests(list, base) {
  let previous = base;
  return list.map((rel) => {
    if (rel === null) return 0;
    const tick = base + rel;
    const u = tick - previous;
    previous = tick;
    return (u < 0 ? -2 * u - 1 : 2 * u) + 1;
  });
}

export function pack(p) {
  const ticks = [];
  const sizes = [];
  let previous = p.base;
  for (let i = 0; i < p.cells.length; i += 2) {
    const tick = p.base + p.cells[i];
    ticks.push(tick - previous);
    previous = tick;
    sizes.push(p.cells[i + 1]);
  }
  return {
    symbol: p.symbol,
    tick: p.tick,
    base: p.base,
    t0: p.t0,
    columns: p.time.length,
    cell_count: p.cells.length / 2,
    time: varints(p.time, true),
    flags: varints(p.flags, false),
    best_bid: varints(bests(p.best_bid, p.base), false),
    best_ask: varints(bests(p.best_ask, p.base), false),
    counts: varints(p.counts, false),
    ticks: varints(ticks, true),
    sizes: varints(sizes, false),
  };
}
