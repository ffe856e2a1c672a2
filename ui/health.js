// The footer's feed-health readout: message rate, time since the last data, gaps (with the
// messages missed in its tooltip) and reconnections of the running session, shown only while a
// session reports them.

import { fmtCount, isNum } from './format.js';
import { $, setClass, setData } from './dom.js';

// Beyond this the time since the last data is shown in amber: on a quiet symbol news, not an alarm.
const FEED_AGE_AMBER_MS = 5000;

const feedHealth = $('feed-health');
const feedAge = $('feed-age');
const feedGaps = $('feed-gaps');
// The readout's texts, rewritten in place once a second.
const feedRateText = $('feed-rate').appendChild(document.createTextNode(''));
const feedAgeText = feedAge.appendChild(document.createTextNode(''));
const feedGapsText = feedGaps.appendChild(document.createTextNode(''));
const feedReconnectsText = $('feed-reconnects').appendChild(document.createTextNode(''));

// Shows the session's (session_state.js) last report, or hides the readout without one.
export function showFeedHealth(session) {
  const hide = !session.connected || session.health === null;
  if (feedHealth.hidden !== hide) feedHealth.hidden = hide;
  if (hide) return;
  const h = session.health;
  setClass(feedHealth, h.state);
  setData(feedRateText, (isNum(h.rate) ? fmtCount(h.rate) : '--') + ' msg/s');
  setData(feedAgeText, isNum(h.age_ms) ? (h.age_ms / 1000).toFixed(1) + ' s' : '--');
  setClass(feedAge, isNum(h.age_ms) && h.age_ms > FEED_AGE_AMBER_MS ? 'old' : '');
  setData(feedGapsText, 'gaps ' + (isNum(h.gaps) ? fmtCount(h.gaps) : '--'));
  const missed = isNum(h.missed) ? fmtCount(h.missed) + ' messages missed' : '';
  if (feedGaps.title !== missed) feedGaps.title = missed;
  setData(feedReconnectsText, 'reconnects ' + (isNum(h.reconnects) ? fmtCount(h.reconnects) : '--'));
}
