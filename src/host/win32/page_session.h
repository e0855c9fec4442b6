// The host's side of the web view: serves the embedded page at a reserved origin and nothing
// else, keeps navigation on it, refuses new windows, permissions and downloads, turns the page's
// messages into calls of the bound methods, and carries replies and events back in order.
// UI thread only: the window host hands it work from other threads through its message queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/win32/web_runtime.h"

namespace et::host::win32 {

// The page's origin: ".invalid" never resolves, so nothing there can come from a network.
inline constexpr std::string_view kPageOrigin = "https://app.embertide.invalid";
inline constexpr std::string_view kStartPage = "https://app.embertide.invalid/index.html";

struct PageSessionHooks {
  // Runs a bound method away from the UI thread; `answer` is then given its result on the UI
  // thread (PageSession::Answer).
  std::function<void(int64_t id, const Binding& binding, std::string args)> Dispatch;
  std::function<void()> Drag;       // the page asked to move the window
  std::function<void()> FirstLoad;  // the start page has loaded the first time
  std::function<void()> BrowserGone;
};

class PageSession final : public WebRuntimeClient {
 public:
  // `settings` outlives the session.
  PageSession(const Settings& settings, PageSessionHooks hooks);

  // Sets the control's background, installs the bridge and loads the start page. `runtime`
  // outlives the session.
  void Start(WebRuntime* runtime);
  // The result of call `id` goes back to the page.
  void Answer(int64_t id, const Result<std::string>& result);
  // Event `name` with the JSON array text `args`; held until the start page has loaded, then
  // delivered in the order given.
  void Emit(std::string_view name, std::string_view args);

  WebResponse OnRequest(std::string_view uri) override;
  bool AllowNavigation(std::string_view uri) override;
  bool AllowNewWindow(std::string_view) override { return false; }
  bool AllowPermission(std::string_view) override { return false; }
  bool AllowDownload(std::string_view) override { return false; }
  void OnMessage(std::string_view source, std::string_view text) override;
  void OnNavigationCompleted(bool success) override;
  void OnBrowserGone() override;

 private:
  const Settings& settings_;
  WebRuntime* runtime_ = nullptr;
  PageSessionHooks hooks_;
  bool loaded_ = false;
  std::deque<std::string> held_events_;
};

// The path of a page file that `uri` names on our origin ("index.html" for the root), or
// nothing when `uri` is elsewhere.
std::optional<std::string> PagePath(std::string_view uri);

}  // namespace et::host::win32
