// Page-side command bridge, injected at document start. The native side always replies with
// the text of {"ok":true,"value":…} or {"ok":false,"error":…}; JSON.parse keeps its members in
// the order the native side wrote them.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ipc;
  if (!channel || window.__QUELTA__) {
    return;
  }
  var post = channel.postMessage.bind(channel);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  function invoke(cmd, args) {
    var message = { cmd: cmd };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message.bytes = Array.prototype.slice.call(view);
    } else {
      message.args = args === undefined ? {} : args;
    }
    // Posted as its JSON text: the native side reads a string, where an object would be built
    // as values in its own script engine on every call and only turned back into text there.
    return new Promise(function (resolve) {
      resolve(post(stringify(message)));
    }).then(function (text) {
      var reply;
      try {
        reply = typeof text === "string" ? parse(text) : null;
      } catch (e) {
        reply = null;
      }
      if (reply && reply.ok === true) {
        return reply.value;
      }
      throw reply && reply.ok === false ? reply.error : "invalid reply from the native side";
    });
  }
  Object.defineProperty(window, "__QUELTA__", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
