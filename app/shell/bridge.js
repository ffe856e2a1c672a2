// The page's bridge to the program, injected before any page script runs.
//
//   window.__QUANDREL__.invoke(name, args) -> Promise: resolves with the command's JSON result,
//       rejects with an Error whose message is the command's error text.
//   window.__QUANDREL__.listen(event, callback) -> function that removes the listener;
//       callback(payload) receives each event's payload object.
//
// Events arrive in batches from the program (window.__QUANDREL_DELIVER__), in emission order.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.quandrel;
  if (!port || window.__QUANDREL__) return;
  const post = port.postMessage.bind(port);
  const listeners = new Map();

  function invoke(name, args) {
    if (typeof name !== 'string') {
      return Promise.reject(new Error('command name must be a string'));
    }
    return post({ kind: 'invoke', cmd: name, args: args === undefined ? {} : args });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') throw new TypeError('listen: callback must be a function');
    let list = listeners.get(event);
    if (!list) listeners.set(event, (list = []));
    const entry = { callback };
    list.push(entry);
    return () => {
      const i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  }

  // batch: [name, payload, name, payload, ...]
  function deliver(batch) {
    for (let i = 0; i + 1 < batch.length; i += 2) {
      const list = listeners.get(batch[i]);
      if (!list || list.length === 0) continue;
      const payload = batch[i + 1];
      for (const entry of list.slice()) {
        try {
          entry.callback(payload);
        } catch (err) {
          console.error(err);
        }
      }
    }
  }

  Object.defineProperty(window, '__QUANDREL__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false, writable: false, configurable: false,
  });
  Object.defineProperty(window, '__QUANDREL_DELIVER__', {
    value: deliver, enumerable: false, writable: false, configurable: false,
  });

  // Events wait in the program until the page's own scripts have run and could register.
  const ready = () => { post({ kind: 'ready' }).catch(() => {}); };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', ready, { once: true });
  } else {
    ready();
  }
})();
