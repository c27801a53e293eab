#include "window/page_script.hpp"

namespace tarvix_uploader_lib::window {

namespace {

// Calls go out as one JSON text {cmd, args}; the answer comes back as a JSON text {ok, value} or
// {ok: false, error}, so a rejection carries the command's own value (its error text).
// Subscriptions are kept here: "plugin:event|listen" answers the subscription's number, which is
// recorded with the handler's callback number; `unregisterListener` forgets it. An event is
// delivered as {event, id, payload} to every subscription of its name.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__TARVIX_SHELL__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.tarvix) return;
  const channel = window.webkit.messageHandlers.tarvix;
  const post = channel.postMessage.bind(channel);
  const callbacks = new Map();
  const listeners = new Map();
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, (message) => {
      if (once) callbacks.delete(id);
      callback(message);
    });
    return id;
  }

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return Promise.resolve(post(text)).then((answer) => {
      const reply = JSON.parse(answer);
      if (!reply.ok) throw reply.error;
      if (cmd === "plugin:event|listen" && args && typeof args.event === "string") {
        let byId = listeners.get(args.event);
        if (!byId) listeners.set(args.event, (byId = new Map()));
        byId.set(reply.value, args.handler);
      }
      return reply.value;
    });
  }

  function unregisterListener(event, eventId) {
    const byId = listeners.get(event);
    if (!byId) return;
    const handler = byId.get(eventId);
    byId.delete(eventId);
    callbacks.delete(handler);
  }

  function deliver(message) {
    const { event, payload } = JSON.parse(message);
    const byId = listeners.get(event);
    if (!byId) return;
    for (const [id, handler] of Array.from(byId)) {
      const callback = callbacks.get(handler);
      if (!callback) continue;
      try {
        callback({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const shell = Object.freeze({ invoke, transformCallback, unregisterListener, webviewLabel: "main" });
  Object.defineProperty(window, "__TARVIX_SHELL__", { value: shell, enumerable: false });
  Object.defineProperty(window, "__TARVIX_DELIVER__", { value: deliver, enumerable: false });
})();
)JS";

}  // namespace

std::string_view page_script() { return kScript; }

}  // namespace tarvix_uploader_lib::window
