// The page-side interface, injected at document start into the top frame of
// every window:
//
//   window.__TY__.call(name, args)         -> Promise: the JSON result, or a
//                                             rejection with the error text
//   window.__TY__.listen(event, handler)   -> Promise<unlisten>; the handler
//                                             gets {event, payload}
//   window.__TY__.emit(event, payload)     -> Promise
//   window.__TY__.currentWindow            -> {label, isMaximized, minimize,
//                                             toggleMaximize, close,
//                                             startDragging, onResized}
//
// `args` is a JSON object, or an ArrayBuffer / typed array sent as raw bytes.
// An element with the attribute data-ty-drag-region moves the window when
// pressed and toggles maximize on a double click.
#include <nlohmann/json.hpp>

#include "core.hpp"
#include "native_window.hpp"

namespace ty::webview::detail {

namespace {
constexpr const char* kScript = R"JS((function () {
  'use strict';
  if (window.__TY__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.ty;
  if (!port) return;
  const post = port.postMessage.bind(port);

  function encode(args) {
    if (args instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { args: args === undefined ? {} : args };
  }

  async function call(name, args) {
    const message = Object.assign({ cmd: String(name) }, encode(args));
    let text;
    try {
      text = await post(JSON.stringify(message));
    } catch (e) {
      throw (e && e.message) ? e.message : String(e);
    }
    const reply = JSON.parse(text);
    if (reply.ok) return reply.result;
    throw reply.error;
  }

  const listeners = new Map();
  let nextListener = 1;

  async function listen(event, handler) {
    const name = String(event);
    await call('plugin:event|listen', { event: name });
    const id = nextListener++;
    listeners.set(id, { name, handler });
    return function unlisten() {
      if (!listeners.delete(id)) return Promise.resolve();
      return call('plugin:event|unlisten', { event: name }).then(() => undefined, () => undefined);
    };
  }

  function dispatch(event, payload) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.name !== event) continue;
      try {
        entry.handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function emit(event, payload) {
    const value = payload === undefined ? null : payload;
    return call('plugin:event|emit', { event: String(event), payload: value });
  }

  const currentWindow = Object.freeze({
    label: __LABEL__,
    isMaximized: () => call('plugin:window|is_maximized'),
    minimize: () => call('plugin:window|minimize'),
    toggleMaximize: () => call('plugin:window|toggle_maximize'),
    close: () => call('plugin:window|close'),
    startDragging: () => call('plugin:window|start_dragging'),
    onResized: (handler) => listen('ty://resized', handler),
  });

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const target = e.target;
    if (!(target instanceof Element) || !target.hasAttribute('data-ty-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) {
      call('plugin:window|internal_toggle_maximize').catch(() => {});
    } else if (e.detail === 1) {
      call('plugin:window|start_dragging').catch(() => {});
    }
  }, true);

  Object.defineProperty(window, '__TY_DISPATCH__', { value: dispatch });
  Object.defineProperty(window, '__TY__', {
    value: Object.freeze({ call, listen, emit, currentWindow }),
  });
})();
)JS";
}  // namespace

std::string page_script(const std::string& window_label) {
  std::string script = kScript;
  static constexpr std::string_view placeholder = "__LABEL__";
  script.replace(script.find(placeholder), placeholder.size(), json_text(window_label));
  return script;
}

}  // namespace ty::webview::detail
