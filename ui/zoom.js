// The page's zoom: Ctrl+= (Ctrl++), Ctrl+- and Ctrl+0, on the keypad too, and Ctrl+wheel ask the
// program to zoom the whole page (the web view's zoom, which the program keeps and saves); the
// page only turns the keys and the wheel into steps.

import { invoke } from './commands.js';

// Wheel travel in pixels for one step (a wheel's notch is about 100; a touchpad sends many small
// deltas).
const WHEEL_PIXELS_PER_STEP = 100;

const KEY_STEPS = { '=': 1, '+': 1, '-': -1, _: -1, 0: 0 };
// The keypad's keys by place: without Num Lock its 0 is Insert.
const CODE_STEPS = { NumpadAdd: 1, NumpadSubtract: -1, Numpad0: 0 };

function stepOf(e) {
  if (Object.prototype.hasOwnProperty.call(CODE_STEPS, e.code)) return CODE_STEPS[e.code];
  if (Object.prototype.hasOwnProperty.call(KEY_STEPS, e.key)) return KEY_STEPS[e.key];
  return null;
}

function zoom(step) {
  invoke('zoom_page', { step: step }).catch(function (e) {
    console.error('zoom_page failed:', e);
  });
}

// A keydown the zoom takes (then it is handled here and the page does nothing else with it).
export function zoomKey(e) {
  if (!e.ctrlKey || e.altKey || e.metaKey) return false;
  const step = stepOf(e);
  if (step === null) return false;
  e.preventDefault();
  zoom(step);
  return true;
}

let wheelTravel = 0;

document.addEventListener(
  'wheel',
  function (e) {
    if (!e.ctrlKey) {
      wheelTravel = 0;
      return;
    }
    e.preventDefault();
    // Lines and pages are whole notches; pixels add up to one.
    wheelTravel += e.deltaMode === 0 ? e.deltaY : Math.sign(e.deltaY) * WHEEL_PIXELS_PER_STEP;
    if (Math.abs(wheelTravel) < WHEEL_PIXELS_PER_STEP) return;
    const step = wheelTravel < 0 ? 1 : -1;
    wheelTravel = 0;
    zoom(step);
  },
  { passive: false }
);
