// The seam between the Windows host and the web view control. The host's side (page_session.h)
// is written against these two interfaces only; webview2_runtime.cpp implements WebRuntime over
// the system's control, and the unit tests over a fake. Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/page_headers.h"

namespace et::host::win32 {

// The answer to one request of the page, made by the host and sent by the runtime.
struct WebResponse {
  int Status = 200;
  std::string Reason;
  std::vector<Header> Headers;
  std::span<const uint8_t> Body;  // embedded bytes: live for the whole process
};

// What the host asks of the control.
class WebRuntime {
 public:
  virtual ~WebRuntime() = default;
  // The colour shown wherever the page has not drawn yet.
  virtual void SetBackground(Rgba colour) = 0;
  // Runs `script` in every new document before the document's own scripts.
  virtual void AddDocumentStartScript(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  // Hands `json` to the page's message listeners as an object.
  virtual void PostJson(const std::string& json) = 0;
  // Fills the window's client area, `width` x `height` physical pixels.
  virtual void Resize(int width, int height) = 0;
};

// What the control asks of the host; each answer is given before the runtime goes on.
class WebRuntimeClient {
 public:
  virtual ~WebRuntimeClient() = default;
  // Every request the page makes, to any address, before anything is sent anywhere.
  virtual WebResponse OnRequest(std::string_view uri) = 0;
  // Whether a top-level navigation to `uri` may go on.
  virtual bool AllowNavigation(std::string_view uri) = 0;
  // Whether a new window may open (never: the request is marked handled with no window).
  virtual bool AllowNewWindow(std::string_view uri) = 0;
  // Whether the page may use a device or a feature (camera, notifications, ...).
  virtual bool AllowPermission(std::string_view origin) = 0;
  virtual bool AllowDownload(std::string_view uri) = 0;
  // A message the page posted; `source` is the address of the document that posted it.
  virtual void OnMessage(std::string_view source, std::string_view text) = 0;
  virtual void OnNavigationCompleted(bool success) = 0;
  // The browser process ended under the launcher.
  virtual void OnBrowserGone() = 0;
};

}  // namespace et::host::win32
