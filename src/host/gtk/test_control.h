// Test-only remote control of the page, compiled into builds with test hooks only (never into
// a release build). With EMBERTIDE_TEST_CONTROL=1 in the environment the host reads one script
// per line from standard input and runs each in the page, after the first load, as the body of
// an async function (it may await). It writes on standard output "shown" once the window first
// shows, then "result <JSON>" or "error <text>" for each script as it settles.
//
// Threads: the UI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <string>

namespace et::host::gtk {

class TestControl {
 public:
  // A control reading standard input when the environment asks for one (and the build has test
  // hooks); null otherwise. Call once the main loop's context exists.
  static std::unique_ptr<TestControl> FromEnvironment();
  ~TestControl();

  // The page has loaded for the first time: runs the scripts read so far, then each as it comes.
  void PageReady(WebKitWebView* view);

 private:
  TestControl() = default;
  static gboolean OnInput(GIOChannel* in, GIOCondition, gpointer self);
  void Run(const std::string& body);

  WebKitWebView* view_ = nullptr;    // set once the page is ready
  std::deque<std::string> waiting_;  // scripts read before the page was ready
  guint watch_ = 0;
};

}  // namespace et::host::gtk
