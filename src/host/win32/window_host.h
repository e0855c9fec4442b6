// The desktop host on Windows: one frameless Win32 window holding the web view (PageSession over
// the control of webview2_runtime.h). Everything touching the window or the control runs on the
// thread that called Run (the UI thread); the public operations of Host queue their work and post
// one message that tells the UI thread to run the queue. Page calls run on the host's own
// background tasks, which Run waits for once the window has closed.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/core/mutex.h"
#include "base/core/task_group.h"
#include "host/host.h"
#include "host/single_instance.h"
#include "host/win32/page_session.h"
#include "host/win32/web_runtime.h"

namespace et::host::win32 {

inline constexpr const char* kBrowserGone = "The WebView2 process crashed and the application needs to be restarted.";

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
  void ReleaseSingleInstance() override { instance_.Release(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  // Runs `fn` on the UI thread while Run runs; false (and `fn` dropped) otherwise.
  bool Post(std::function<void()> fn) ET_EXCLUDES(mu_);
  void RunPosted() ET_EXCLUDES(mu_);
  Status MakeWindow();
  void StartWebView();
  void ShowFirstTime();
  void StartMove();
  // Ends the loop through the window's destruction: every way to quit comes here.
  void Close();
  // Stops taking work, waits for the start-up hook and the page calls, calls the shutdown hook.
  void Finish() ET_EXCLUDES(mu_);
  HostContext Context();

  Settings settings_;
  SingleInstance instance_;
  std::thread startup_;
  TaskGroup calls_;

  // UI thread only.
  HWND window_ = nullptr;
  HICON icons_[2] = {nullptr, nullptr};
  HBRUSH background_ = nullptr;
  bool shown_ = false;
  bool finished_ = false;
  std::unique_ptr<PageSession> session_;
  std::unique_ptr<WebRuntime> web_;

  Mutex mu_;
  bool running_ ET_GUARDED_BY(mu_) = false;
  HWND posting_window_ ET_GUARDED_BY(mu_) = nullptr;
  std::deque<std::function<void()>> posted_ ET_GUARDED_BY(mu_);
};

}  // namespace et::host::win32
