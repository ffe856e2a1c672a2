// The chart's input: the wheel (time over the heatmap, price over the price axis), dragging to
// pan, the Live button and a double-click to follow the newest data again, the Contrast slider.
// The view itself is chart_draw.js's; this module only calls its operations and shows whether
// it follows the live edge.

import { $ } from './dom.js';
import * as draw from './chart_draw.js';

const canvas = $('chart-canvas');
const axis = $('chart-axis');
const liveBtn = $('chart-live');
const contrastInput = $('chart-contrast');

// The Live button's look, from the view.
export function showLive() {
  liveBtn.classList.toggle('live', draw.isLive());
}

function goLive() {
  draw.goLive();
  showLive();
}

liveBtn.addEventListener('click', goLive);
canvas.addEventListener('dblclick', goLive);

contrastInput.addEventListener('input', function () {
  draw.setContrast(Number(contrastInput.value) || 1);
});

canvas.addEventListener(
  'wheel',
  function (e) {
    e.preventDefault();
    draw.zoomTime(e.deltaY < 0 ? 1 : -1);
  },
  { passive: false }
);
axis.addEventListener(
  'wheel',
  function (e) {
    e.preventDefault();
    draw.zoomPrice(e.deltaY < 0 ? 1 : -1);
  },
  { passive: false }
);

// A press on the heatmap: where it started and the view then. Moves under 3 px are a click.
let drag = null;

canvas.addEventListener('pointerdown', function (e) {
  drag = { x: e.clientX, y: e.clientY, origin: draw.panOrigin() };
  canvas.setPointerCapture(e.pointerId);
});
canvas.addEventListener('pointermove', function (e) {
  if (drag === null || drag.origin === null) return;
  const dx = e.clientX - drag.x;
  const dy = e.clientY - drag.y;
  if (Math.abs(dx) < 3 && Math.abs(dy) < 3) return;
  draw.panBy(drag.origin, dx, dy);
  showLive();
});
canvas.addEventListener('pointerup', function () {
  drag = null;
});
