// The REC button: whether sessions are recorded and into which file, or why they are not, and
// the switch that turns recording on and off.

import { $ } from './dom.js';
import { invoke } from './commands.js';

const recBtn = $('rec-btn');
let recording = false;

// Takes a "recording-status" (or set_recording's answer): { recording, file, error }.
export function showRecording(r) {
  recording = !!r.recording;
  recBtn.classList.toggle('recording', recording);
  recBtn.classList.toggle('unavailable', !recording && r.error != null);
  if (r.error != null) {
    recBtn.title = String(r.error);
  } else if (recording && r.file != null) {
    recBtn.title = 'Recording into ' + String(r.file);
  } else if (recording) {
    recBtn.title = 'Recording every session';
  } else {
    recBtn.title = 'Record the session';
  }
}

recBtn.addEventListener('click', function () {
  invoke('set_recording', { on: !recording })
    .then(showRecording)
    .catch(function (e) {
      showRecording({ recording: false, file: null, error: e && e.message ? e.message : String(e) });
    });
});
