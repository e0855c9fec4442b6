// The web view inside the window, as the window host builds it: the page served from memory
// through our own URI scheme and locked to that origin, the bridge script, and the page's side of
// calls and events. The window host decides what a call or an event does; this part only knows
// the web engine. Everything here runs on the UI thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "base/core/error.h"
#include "host/host.h"

namespace et::host::gtk {

// What the web view reports to its owner, on the UI thread. The owner keeps this alive as long
// as the view.
struct WebViewEvents {
  // A call from the page; the reply is answered later through PageReply.
  std::function<void(JSCValue* message, WebKitScriptMessageReply* reply)> OnCall;
  // The page asked to move the window (a press on a drag marker).
  std::function<void()> OnDrag;
  std::function<void(WebKitLoadEvent)> OnLoad;
  // The web engine's process ended other than by our own request.
  std::function<void()> OnProcessGone;
  // The view's last primary press, while the button is down; null otherwise.
  GdkEvent* Press = nullptr;
};

// A web view for `settings` (page files, bindings, background); `settings` and `events` must
// outlive it.
WebKitWebView* NewWebView(const Settings& settings, WebViewEvents* events);

// One page call on its way back: the reply and the script context it answers in. Touched on
// the UI thread only, its destruction included.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Resolves the page's promise with the JSON text, or rejects it with the error's message.
  void Answer(const Result<std::string>& result);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A page call's method name and JSON array of arguments; false when the message is not one.
bool ReadCall(JSCValue* message, std::string* method, std::string* args);

// Hands one event to the page's listeners; calls reach the page in the order they are made.
void DeliverEvent(WebKitWebView* view, const std::string& name, const std::string& args);

}  // namespace et::host::gtk
