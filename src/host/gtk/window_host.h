// The desktop host: one GTK window holding the web view (web_view.h). Everything touching GTK
// runs on the thread that called Run (the UI thread); the public operations of Host hand their
// work to it through Post. Page calls run on the host's own background tasks, which Run waits
// for once the window has closed: when Run returns, no bound method is still running.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/mutex.h"
#include "base/core/task_group.h"
#include "host/gtk/test_control.h"
#include "host/gtk/web_view.h"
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
  bool Post(std::function<void()> fn) ET_EXCLUDES(mu_);
  bool PostLocked(std::function<void()> fn) ET_REQUIRES(mu_);
  // Hands a page call's result to the UI thread, which answers the page.
  void Answer(std::shared_ptr<PageReply> reply, Result<std::string> result) ET_EXCLUDES(mu_);

  void BuildWindow();
  void ShowFirstTime();
  void StartMove();
  void OnWebProcessGone();
  void OnCall(JSCValue* message, WebKitScriptMessageReply* reply);
  void OnLoadChanged(WebKitLoadEvent event);
  void DeliverEvents() ET_EXCLUDES(mu_);
  // Stops taking work for the UI thread, waits for the start-up hook and the page calls, and
  // calls the shutdown hook. On the UI thread, once the loop has ended.
  void Close() ET_EXCLUDES(mu_);
  HostContext Context();

  Settings settings_;
  SingleInstance instance_;
  std::thread startup_;
  TaskGroup calls_;  // the page calls' bound methods

  // UI thread only.
  GMainLoop* loop_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  WebViewEvents view_events_;
  std::unique_ptr<TestControl> test_control_;

  Mutex mu_;
  bool running_ ET_GUARDED_BY(mu_) = false;
  // Replies whose call ended after the loop had: a reply is touched on the UI thread only, so
  // Close drops them there.
  std::vector<std::shared_ptr<PageReply>> unanswered_ ET_GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::string>> events_ ET_GUARDED_BY(mu_);  // name, JSON array
  bool delivery_posted_ ET_GUARDED_BY(mu_) = false;
};

}  // namespace et::host::gtk
