// Formatting of the numbers and times the page shows: prices, sizes, volumes, counts, changes and
// clock times. Pure functions, no DOM: tested under node.

export function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// A price as it is: four decimals below $1; from $1 on two, or as many as its sub-cent digits
// need, up to four (5.125, 5.1299), so that a half-penny quote or a midpoint print never reads
// as the cent it was rounded to.
export function fmtPrice(p) {
  const four = p.toFixed(4);
  if (p < 1) return four;
  const cut = four.length - 2;
  let end = four.length;
  while (end > cut && four.charCodeAt(end - 1) === 48) end--;
  return four.slice(0, end);
}

export function fmtVolume(v) {
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

// A level's change in size: sign (U+2212 for a pull), then the amount, from a thousand on in
// thousands or millions with one decimal.
export function fmtFlow(v) {
  const a = Math.abs(v);
  let amount;
  if (a >= 999950) amount = (a / 1000000).toFixed(1) + 'M';
  else if (a >= 1000) amount = (a / 1000).toFixed(1) + 'K';
  else amount = String(a);
  return (v > 0 ? '+' : '\u2212') + amount;
}

// A whole number with thousands separators: 1234 -> "1,234".
export function fmtCount(n) {
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

// The local time of day of a moment in Unix milliseconds, as HH:MM:SS.
export function fmtClock(ms) {
  const d = new Date(ms);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// A statistic with its sign: "+" for zero and above.
export function fmtSigned(v, digits) {
  return (v >= 0 ? '+' : '') + v.toFixed(digits);
}

// A quote's venue; a level without one is the consolidated quote.
export function venueName(name) {
  return name ? String(name) : 'L1';
}
