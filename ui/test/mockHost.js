// A stand-in for the program behind the page, for the page's tests only (the
// production page never imports it). It answers the message handler the way
// the shell does, records every command with its arguments, answers from a
// script and sends host events into the page.
//
// Script entries, by command name:
//   value                      answered as is
//   { $reject: "text" }        rejected with that text
//   (args, call) => value      computed (in-process tests only); may throw
// Unscripted commands answer null.
//
// The function is self-contained so that browser tests can install it as an
// init script before the page boots: `(${installMockHost})(window, options)`.
export function installMockHost(win, options) {
  const opts = options || {};
  let nextId = 1;
  const host = {
    calls: [],
    listens: [],
    script: Object.assign({}, opts.script || {}),
    answer(cmd, value) {
      host.script[cmd] = value;
    },
    reject(cmd, text) {
      host.script[cmd] = { $reject: text };
    },
    /** A host event, delivered as the shell delivers it to every window. */
    emit(event, payload) {
      if (win.__tw_event) win.__tw_event(event, payload === undefined ? null : payload);
    },
    commands() {
      return host.calls.map((c) => c.cmd);
    },
    reset() {
      host.calls.length = 0;
    }
  };

  function scripted(cmd, args, call) {
    const entry = host.script[cmd];
    if (typeof entry === 'function') return entry(args, call);
    if (entry && typeof entry === 'object' && '$reject' in entry) throw new Error(entry.$reject);
    return entry === undefined ? null : entry;
  }

  // Like the program: a call that asks for its answer as JSON text gets it so.
  async function postMessage(message) {
    const answer = await answerOf(message);
    return message.text === true ? JSON.stringify(answer ?? null) : answer;
  }

  async function answerOf(message) {
    const cmd = message.cmd;
    const args = message.args || {};
    const plumbing = cmd.indexOf('plugin:event|') === 0;
    if (plumbing && !(cmd in host.script)) {
      if (cmd === 'plugin:event|listen') {
        const id = nextId++;
        host.listens.push({ event: args.event, id });
        return id;
      }
      if (cmd === 'plugin:event|emit' || cmd === 'plugin:event|emit_to') {
        setTimeout(() => host.emit(args.event, args.payload), 0);
      }
      return null;
    }
    const call = { cmd, args };
    if (!plumbing) host.calls.push(call);
    return scripted(cmd, args, call);
  }

  win.webkit = { messageHandlers: { tallowick: { postMessage } } };
  if (opts.label) win.__TW_WINDOW_LABEL__ = opts.label;
  win.__twMock = host;
  return host;
}
