// The chart's time axis, apart from its drawing: where the clock labels under the heatmap go
// (local time, HH:MM:SS, on round seconds or minutes, spaced so that they never overlap) for the
// strips on screen, whatever the zoom and the pan.

// The label steps, from a second to an hour, in ms.
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600].map((s) => s * 1000);

function two(n) {
  return n < 10 ? '0' + n : String(n);
}

// The local time of `t` (Unix ms) as HH:MM:SS.
export function formatClock(t) {
  const d = new Date(t);
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
}

// The labels for `strips` ([{ x, t }], left to right: each strip's left edge in pixels and its
// first column's Unix ms), within `width` pixels, each label `labelWidth` wide and centred on its
// x: [{ x, t }], t a round time of the step the spacing allows, at the first strip at or past it.
// Labels closer than `labelWidth + gap` to the previous one, or cut by an edge, are left out, so
// that uneven columns (a skipped tick, a session's gap) never make two overlap. The local offset
// from UTC is the newest strip's for all of them.
export function placeTimeLabels(strips, width, labelWidth, gap) {
  const out = [];
  if (strips.length < 2) return out;
  const first = strips[0];
  const last = strips[strips.length - 1];
  const span = last.t - first.t;
  const px = last.x - first.x;
  if (!(span > 0) || !(px > 0)) return out;
  const need = ((labelWidth + gap) * span) / px;
  const step = STEPS.find((s) => s >= need) || STEPS[STEPS.length - 1];
  const offset = -new Date(last.t).getTimezoneOffset() * 60000;
  let previous = null;
  let lastX = -Infinity;
  for (const s of strips) {
    const key = Math.floor((s.t + offset) / step);
    if (previous !== null && key !== previous) {
      const x = s.x;
      if (x - lastX >= labelWidth + gap && x - labelWidth / 2 >= 0 && x + labelWidth / 2 <= width) {
        out.push({ x: x, t: key * step - offset });
        lastX = x;
      }
    }
    previous = key;
  }
  return out;
}
