/*
 * Builds the JavaScript that joins a page to the shell: one script that installs the bridge
 * object, and short ones that push an event into it.
 */
#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace kelvanto::shell_gtk {
namespace {

// A reply is JSON text: an "error" key rejects the promise, otherwise "ok" resolves it. dispatch
// walks a copy of the listeners, so a callback may add or remove some meanwhile, and one that
// throws does not stop the rest.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.__KELVANTO_IPC__) return;
  const handler = window.webkit.messageHandlers.kelvanto;
  const listeners = new Map();
  let nextId = 1;
  window.__KELVANTO_IPC__ = Object.freeze({
    label: __LABEL__,
    invoke(command, args) {
      return handler.postMessage(JSON.stringify({ cmd: command, args: args ?? {} })).then((text) => {
        const reply = JSON.parse(text);
        if ("error" in reply) throw reply.error;
        return reply.ok;
      }, (error) => { throw String(error && error.message ? error.message : error); });
    },
    listen(event, callback) {
      const id = nextId++;
      listeners.set(id, { event, callback });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    dispatch(event, payload) {
      for (const listener of [...listeners.values()]) {
        if (listener.event !== event) continue;
        try { listener.callback(payload); } catch (error) { console.error(error); }
      }
    },
    convertFileSrc(path) {
      return __ASSET_BASE__ + encodeURIComponent(path);
    },
  });
})();)JS";

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view asset_base) {
  const auto literal = [](std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string script(kBridge);
  // 9 and 14 are the lengths of the two placeholders, which must stay in the template: replace
  // throws when find has no match. The JSON literals bring their own quotes.
  script.replace(script.find("__LABEL__"), 9, literal(window_label));
  script.replace(script.find("__ASSET_BASE__"), 14, literal(asset_base));
  return script;
}

// The name is quoted here but the payload goes in verbatim, so it must already be JSON: "tick" and
// "3" give dispatch("tick", 3).
std::string event_script(const std::string& name, const std::string& payload_json) {
  return "window.__KELVANTO_IPC__ && window.__KELVANTO_IPC__.dispatch(" + nlohmann::json(name).dump() + ", " +
         payload_json + ");";
}

}  // namespace kelvanto::shell_gtk
