// The script the web view runs in the page at document start, before the page's own scripts:
// it defines window.embertide (the bound methods as promises, event subscription) and watches
// presses on elements marked for dragging the window.
#pragma once

#include <string>
#include <vector>

namespace et::host::gtk {

// Script message handlers the bridge posts to.
inline constexpr const char* kCallHandler = "embertideCall";  // with reply: {"method", "args": JSON array text}
inline constexpr const char* kDragHandler = "embertideDrag";  // no reply: start a window move
// Global function the host calls to deliver one event; arguments `name` and `args` (JSON array
// text) are passed as values, never spliced into script text.
inline constexpr const char* kDeliverCall = "window.__embertideDeliver(name, args)";

std::string BridgeScript(const std::vector<std::string>& method_names);

}  // namespace et::host::gtk
