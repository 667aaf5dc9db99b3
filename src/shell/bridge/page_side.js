// The page's side of the shell's bridge. The shell runs it in the top frame of the embedded page
// before any of the page's own scripts, as a function applied to this launch's key and to the
// host's channel, whose postMessage(text) resolves with the answer's JSON text or rejects with an
// Error that carries the error text. It defines window.__TOVRIN_SHELL__, once:
//   invoke(cmd, args) resolves with the command's JSON result and rejects with the error text
//     itself (a string);
//   listen(event, handler) keeps the handler, asks the shell to deliver the event to it, and
//     resolves to the unsubscribe operation, which drops the handler and then tells the shell;
//   deliver(handlerId, message) is how the shell hands an event ({event, id, payload}) over.
// Handler ids carry a prefix drawn for each page load, so a page cannot guess another's.
(launchKey, channel) => {
  if (window.__TOVRIN_SHELL__) return;
  const loadPrefix = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) =>
    n.toString(36),
  ).join("");
  const handlers = new Map();
  let nextHandler = 0;
  const post = (cmd, args) =>
    channel
      .postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args, key: launchKey }))
      .then(
        (text) => JSON.parse(text),
        (error) => {
          throw error && typeof error.message === "string" ? error.message : String(error);
        },
      );
  const shell = {
    invoke: (cmd, args) => post(cmd, args),
    listen: async (event, handler) => {
      const handlerId = loadPrefix + "-" + ++nextHandler;
      handlers.set(handlerId, handler);
      let eventId;
      try {
        eventId = await post("event/listen", { event, target: { kind: "Any" }, handler: handlerId });
      } catch (error) {
        handlers.delete(handlerId);
        throw error;
      }
      return () => {
        handlers.delete(handlerId);
        return post("event/unlisten", { event, eventId }).then(() => undefined);
      };
    },
    deliver: (handlerId, message) => {
      const handler = handlers.get(handlerId);
      if (handler) handler(message);
    },
  };
  Object.defineProperty(window, "__TOVRIN_SHELL__", { value: Object.freeze(shell) });
}
