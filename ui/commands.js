// The page's side of the desktop shell's bridge, installed before the page's scripts run:
//
//   window.__QUANDREL__.invoke(name, args) -> Promise
//       Runs the named command with `args` (a plain object, {} when the command takes none).
//       Resolves with the command's JSON result (null for commands without one); rejects with an
//       Error whose `message` is the command's error text, shown to the user verbatim.
//   window.__QUANDREL__.listen(eventName, callback)
//       Calls `callback(payload)` once per event, with the event's JSON payload itself (not
//       wrapped), in the order the back end emitted them. Several events may be delivered in one
//       script evaluation; each is still its own call.
//
// Without a bridge (the page opened on its own) every command fails and no event comes.

const bridge = window.__QUANDREL__ || {
  invoke: function () {
    return Promise.reject(new Error('command bridge unavailable'));
  },
  listen: function () {},
};

export function invoke(name, args) {
  try {
    return Promise.resolve(bridge.invoke(name, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function errorText(e) {
  if (e instanceof Error) return e.message;
  return String(e);
}

export function listen(name, callback) {
  bridge.listen(name, callback);
}
