// The script the web view runs in the page at document start, before the page's own scripts:
// it defines window.embertide (the bound methods as promises, event subscription) and watches
// presses on elements marked for dragging the window. Both desktop hosts use it; only the way
// messages travel between page and host differs (BridgeTransport).
#pragma once

#include <string>
#include <vector>

namespace et::host {

// Script message handlers the bridge posts to under WebKit.
inline constexpr const char* kCallHandler = "embertideCall";  // with reply: {"method", "args": JSON array text}
inline constexpr const char* kDragHandler = "embertideDrag";  // no reply: start a window move
// Global function the WebKit host calls to deliver one event; arguments `name` and `args` (JSON
// array text) are passed as values, never spliced into script text.
inline constexpr const char* kDeliverCall = "window.__embertideDeliver(name, args)";

enum class BridgeTransport {
  // WebKit's script message handlers above; a call's reply settles the handler's promise.
  WebKitHandlers,
  // One message channel both ways (window.chrome.webview): the page posts the texts of
  // host/web_messages.h and receives replies and events as objects.
  WebMessages,
};

std::string BridgeScript(const std::vector<std::string>& method_names,
                         BridgeTransport transport = BridgeTransport::WebKitHandlers);

}  // namespace et::host
