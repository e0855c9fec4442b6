/*
 * Builds the page-side bridge by filling two placeholders in a JavaScript template: the transport
 * code and the list of callable methods. In the page, a call turns its arguments into JSON text,
 * hands them to the transport's send, and parses the JSON text the promise resolves to. Events
 * come in through deliver, which parses the argument list and passes it to the listeners in the
 * order they subscribed. A listener that throws is logged and does not stop the others.
 */
#include "host/bridge_script.h"

#include "base/encoding/json.h"

namespace et::host {
namespace {

// How a call, a drag request and an event travel: TRANSPORT is replaced by one of these. Each
// defines send(method, argsText) -> promise of the result's JSON text, and drag().
constexpr const char* kWebKitTransport = R"js(
  const handlers = window.webkit.messageHandlers;
  const send = (method, args) => handlers.embertideCall.postMessage(JSON.stringify({ method, args }));
  const drag = () => handlers.embertideDrag.postMessage("");
)js";

// Replies {"id", "ok": JSON text} or {"id", "error": text}; events {"event", "args": JSON text}.
constexpr const char* kWebMessageTransport = R"js(
  const channel = window.chrome.webview;
  const pending = new Map();
  let lastId = 0;
  const send = (method, args) => new Promise((resolve, reject) => {
    const id = ++lastId;
    pending.set(id, { resolve, reject });
    channel.postMessage(JSON.stringify({ id, method, args }));
  });
  const drag = () => channel.postMessage(JSON.stringify({ drag: true }));
  channel.addEventListener("message", (e) => {
    const m = e.data;
    if (!m || typeof m !== "object") return;
    if (typeof m.event === "string") { deliver(m.event, m.args); return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (typeof m.error === "string") p.reject(new Error(m.error)); else p.resolve(m.ok);
  });
)js";

// METHODS is replaced by a JSON array of the method names.
constexpr const char* kBridge = R"js((() => {
  "use strict";
  if (window.embertide) return;
  const listeners = new Map();
TRANSPORT
  const call = (method) => (...args) => send(method, JSON.stringify(args)).then((text) => JSON.parse(text));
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
  function deliver(name, args) {
    const values = JSON.parse(args);
    for (const listener of listeners.get(name) || []) {
      try { listener(...values); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__embertideDeliver", { value: deliver });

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
    drag();
  }, true);
  addEventListener("mouseup", () => { press = null; }, true);
})();
)js";

}  // namespace

// The names end up as properties of window.embertide.app, so a name "Start" makes app.Start(1, 2)
// send the method "Start" with the argument text "[1,2]".
std::string BridgeScript(const std::vector<std::string>& method_names, BridgeTransport transport) {
  json::Value::Array names;
  for (const std::string& n : method_names) names.emplace_back(n);
  std::string script = kBridge;
  // Replaces the first occurrence only. The placeholder must be present: otherwise find returns
  // npos and replace throws std::out_of_range.
  auto fill = [&script](std::string_view placeholder, std::string_view text) {
    script.replace(script.find(placeholder), placeholder.size(), text);
  };
  // The inserted code may refer to deliver although it is defined further down the template,
  // because a JavaScript function declaration is hoisted. Filling this placeholder first also
  // means that method names are not yet in the script when TRANSPORT is searched for.
  fill("TRANSPORT", transport == BridgeTransport::WebKitHandlers ? kWebKitTransport : kWebMessageTransport);
  // A JSON array is also a valid JavaScript array literal, so quoting and escaping by the JSON
  // writer is enough to place the names in code.
  fill("METHODS", json::WriteCompact(names));
  return script;
}

}  // namespace et::host
