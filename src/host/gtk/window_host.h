// The desktop host's state and its two halves: the window (window_host.cpp) and the page in the
// web view (web_page.cpp). Everything touching GTK runs on the thread that called Run (the UI
// thread); the public operations of Host hand their work to it through Post.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/single_instance.h"

namespace et::host::gtk {

// The sentence shown when the web engine's process ends under the launcher.
inline constexpr const char* kWebProcessGone =
    "The web view process crashed and the application needs to be restarted.";

class WindowHost final : public Host {
 public:
  WindowHost() = default;
  ~WindowHost() override;

  Status Run(Settings settings) override;
  void Emit(std::string_view name, std::vector<std::string> args) override;
  void Minimise() override;
  void Unminimise() override;
  void Show() override;
  void Quit() override;
  void ReleaseSingleInstance() override;

 private:
  // Runs `fn` on the UI thread while Run runs; false (and `fn` dropped) otherwise.
  bool Post(std::function<void()> fn);

  // window_host.cpp
  void BuildWindow();
  void ShowFirstTime();
  void StartMove();
  void OnWebProcessGone();
  HostContext Context();

  // web_page.cpp
  WebKitWebView* BuildWebView();
  void OnCall(JSCValue* message, WebKitScriptMessageReply* reply);
  void OnLoadChanged(WebKitLoadEvent event);
  void DeliverEvents();

  // test_control.cpp (builds with test hooks only)
  void StartTestControl();
  void OnTestPageReady();

  Settings settings_;
  SingleInstance instance_;
  std::thread startup_;

  // UI thread only.
  GMainLoop* loop_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  GdkEvent* press_ = nullptr;  // the web view's last primary press, while the button is down

  std::mutex mu_;
  bool running_ = false;                                    // guarded by mu_
  std::deque<std::pair<std::string, std::string>> events_;  // guarded by mu_: name, JSON array
  bool delivery_posted_ = false;                            // guarded by mu_
};

}  // namespace et::host::gtk
