// The launcher's controller: owns the patch engine and the view state, runs the refresh cycle,
// the launcher's self-update, the game launch and the server watch, and is the one object whose
// methods the page calls through the window host.
//
// Threads: every public method may be called from any thread (the window host calls each page
// call on a background thread of its own). The lock annotations on the fields below say which
// mutex guards what; nothing is called out of the controller while `mu_` is held. View events
// are emitted after `mu_` is released, from whichever thread changed the view.
//
// Where the methods live: app.cpp (construction, the view, the host hooks and the small page
// methods), refresh.cpp (the refresh cycle and the player's sentences), self_update.cpp,
// play.cpp (starting the game) and server_status.cpp (the game server's status).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.h"
#include "base/core/task_group.h"
#include "app/view.h"
#include "base/core/context.h"
#include "base/net/http.h"
#include "base/files/log.h"
#include "host/host.h"
#include "patch/updater.h"

namespace et {

// What the controller knows of the program it runs in.
struct Program {
  std::string Version;                    // the launcher version; "dev" never replaces itself
  std::optional<std::string> Executable;  // the running executable's path, as the system reports it
  std::vector<std::string> Args;          // the arguments after the program name, for a restart
};

// The running launcher: build settings' version, /proc's executable path, and `args`.
Program ThisProgram(std::vector<std::string> args);

class App {
 public:
  using Clock = std::chrono::steady_clock;

  // ---- Page methods (bound by the window host) ----
  // A copy of the current view.
  et::View View() const ET_EXCLUDES(mu_);
  // Starts the installed game; "" when it was started (the launcher quits 1.5 s later), else the
  // sentence to show.
  std::string Play() ET_EXCLUDES(mu_);
  // Start a refresh (with the repair flag) on a background task and return at once; dropped
  // while a refresh runs.
  void Retry();
  void Repair();
  // Creates the game folder when missing and opens it in the desktop's file manager.
  void OpenFolder();
  void Minimise();
  void Quit();

  // The page methods as the window host binds them: name -> JSON arguments -> JSON result.
  std::vector<host::Binding> Bindings();

  // ---- Window host hooks ----
  // Stores the host context, opens the log, removes a self-update's ".old" executable, fills the
  // view from the disk, and starts the first refresh and the server watch.
  void startup(const host::HostContext& hc);
  // Cancels a running refresh and closes the log.
  void shutdown(const host::HostContext& hc) ET_EXCLUDES(mu_);
  // A second launch: brings the window back, restored and in front.
  void focus(const host::SecondLaunch& launch);
  // Ends the controller's background work (server watch, quit timer, a running refresh) and waits
  // for it; nothing is emitted to the host afterwards. The destructor does it too. Call it while
  // the host still exists.
  void stop();

  ~App();

 private:
  friend std::unique_ptr<App> newApp(Config config, Bytes key, Program program);
  friend class AppProbe;  // tests/support/app_probe.h
  App() = default;

  // Startup's first step alone: from now on view events and window operations reach the host.
  void attach(const host::HostContext& hc);
  // Applies `mutate` to the view under `mu_`, then emits the copy as the "view" event (once the
  // host context is known). `mutate` only assigns fields; it runs with `mu_` held.
  void set(const std::function<void(et::View&)>& mutate) ET_EXCLUDES(emitMu_, mu_);
  // The consumer of the engine's progress reports; `at` is when the report was received.
  void onProgress(const Progress& report);
  void onProgress(const Progress& report, Clock::time_point at) ET_EXCLUDES(mu_);
  // One refresh in the calling thread; returns at once when another one runs.
  void refresh(bool repair) ET_EXCLUDES(mu_);
  // Replaces the running executable by `launcher` and starts it; true when a new launcher runs
  // (the caller must quit), with or without an error. `refresh` is the running refresh's context.
  std::pair<bool, Error> selfUpdate(const Context& refresh, const et::Launcher& launcher);
  // One server status check; writes Server and Players. Blocks for at most about 3 seconds.
  void checkServer() ET_EXCLUDES(mu_);
  // Checks now and every 30 seconds until the host context (or the controller) ends.
  void watchServer();

  // The host context as set by attach, or null. `host_` is written once, but page calls may
  // already run while startup does: they look through `hostSet_`, which publishes it.
  const host::HostContext* hostContext() const { return hostSet_.load(std::memory_order_acquire) ? &*host_ : nullptr; }

  // Written once before background tasks start, read-only afterwards: no lock.
  std::optional<host::HostContext> host_;  // the window host and its context
  std::atomic<bool> hostSet_ = false;
  Config cfg_;
  Program program_;
  Updater updater_;      // OnProgress is set by the one running refresh
  Logger log_;           // discards until startup opened the log file
  bool logOut_ = false;  // startup opened the log file; shutdown closes it

  // Held by `set` from the change to its emission, so that the page receives the views in the
  // order in which they were made: two threads emitting after releasing `mu_` could otherwise
  // deliver an older copy last. Nothing else takes it.
  Mutex emitMu_ ET_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  et::View view_ ET_GUARDED_BY(mu_);
  bool busy_ ET_GUARDED_BY(mu_) = false;  // a refresh runs
  std::optional<Context> currentRefresh_ ET_GUARDED_BY(mu_);  // the most recent refresh's context
  std::string account_ ET_GUARDED_BY(mu_);                    // the account server's base URL
  // The last download report's bytes and time, for the speed.
  int64_t lastDone_ ET_GUARDED_BY(mu_) = 0;
  std::optional<Clock::time_point> lastTime_ ET_GUARDED_BY(mu_);

  // The controller's lifetime: the parent of every context it makes. It follows the host context
  // (cancelled with it) and is cancelled by stop(), which ends the server watch and the quit
  // timer, so that waiting for the tasks never waits for the next tick.
  Context lifetime_ = Context::Background();
  Context::Registration lifetimeFollowsHost_;
  HttpClient statusClient_;  // no client-wide time-out: each check has its own 3 seconds
  TaskGroup tasks_;          // last member: waited for before anything it uses is destroyed
};

// The controller for `config`, the decoded public key and the program it runs in.
std::unique_ptr<App> newApp(Config config, Bytes key, Program program);

// The player's sentence for a refresh's error.
std::string playerMessage(const Error& err);

// A duration rounded to whole seconds as the log writes it: "0s", "45s", "2m5s", "1h0m7s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace et
