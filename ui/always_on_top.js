// The "always on top" switch: the window stays above the others while it is on.

import { $ } from './dom.js';
import { invoke } from './commands.js';

const aotCheckbox = $('aot-checkbox');

export function setAlwaysOnTop(on) {
  aotCheckbox.checked = on;
}

aotCheckbox.addEventListener('change', function () {
  invoke('set_always_on_top', { enabled: aotCheckbox.checked });
});
