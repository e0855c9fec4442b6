/*
 * Produces the bridge script for WebKit's message handlers from a template with one placeholder,
 * the method list. A page call posts the method name and its arguments, already turned into JSON
 * text, and parses the text that comes back. Events enter through window.__embertideDeliver, which
 * calls the listeners in subscription order and logs one that throws without skipping the rest.
 */
#include "host/gtk/bridge_script.h"

#include "base/encoding/json.h"

namespace et::host::gtk {
namespace {

// METHODS is replaced by a JSON array of the method names.
constexpr const char* kBridge = R"js((() => {
  "use strict";
  if (window.embertide) return;
  const handlers = window.webkit.messageHandlers;
  const listeners = new Map();

  const call = (method) => (...args) =>
    handlers.embertideCall.postMessage(JSON.stringify({ method, args: JSON.stringify(args) }))
      .then((text) => JSON.parse(text));
  const app = {};
  for (const name of METHODS) app[name] = call(name);

  const on = (name, listener) => {
    if (typeof listener !== "function") return;
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(listener);
  };
  Object.defineProperty(window, "embertide", {
    value: Object.freeze({ app: Object.freeze(app), on }),
  });
  Object.defineProperty(window, "__embertideDeliver", {
    value: (name, args) => {
      const values = JSON.parse(args);
      for (const listener of listeners.get(name) || []) {
        try { listener(...values); } catch (e) { console.error(e); }
      }
    },
  });

  // Window drag: a single primary press on an element whose inherited --embertide-drag is
  // "drag", followed by a move with the button held.
  let press = null;
  const marker = (node) => {
    const el = node instanceof Element ? node : node && node.parentElement;
    return el ? getComputedStyle(el).getPropertyValue("--embertide-drag").trim() : "";
  };
  addEventListener("mousedown", (e) => {
    press = e.button === 0 && e.detail <= 1 && marker(e.target) === "drag"
      ? { x: e.screenX, y: e.screenY } : null;
  }, true);
  addEventListener("mousemove", (e) => {
    if (!press) return;
    if ((e.buttons & 1) === 0) { press = null; return; }
    if (e.screenX === press.x && e.screenY === press.y) return;
    press = null;
    handlers.embertideDrag.postMessage("");
  }, true);
  addEventListener("mouseup", () => { press = null; }, true);
})();
)js";

}  // namespace

// Each name becomes a function on window.embertide.app; the host sees the same name again in the
// "method" field of a call.
std::string BridgeScript(const std::vector<std::string>& method_names) {
  json::Value::Array names;
  for (const std::string& n : method_names) names.emplace_back(n);
  std::string script = kBridge;
  const std::string placeholder = "METHODS";
  // Only the first METHODS is replaced, so the template must not mention the word earlier in its
  // text. The JSON array doubles as a JavaScript array literal, with quotes in a name escaped by
  // the writer.
  script.replace(script.find(placeholder), placeholder.size(), json::WriteCompact(names));
  return script;
}

}  // namespace et::host::gtk
