// The launcher's controller: owns the patch engine and the view state, runs the refresh cycle,
// the launcher's self-update, the game launch and the server watch, and is the one object whose
// methods the page calls through the window host.
//
// Threads: every public method may be called from any thread (the window host calls each page
// call on a background thread of its own). `mu` guards the view, `busy`, `cancel`, `account` and
// the speed sample; nothing is called out of the controller while it is held. View events are
// emitted after `mu` is released, from whichever thread changed the view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.h"
#include "app/tasks.h"
#include "app/view.h"
#include "base/context.h"
#include "base/http.h"
#include "base/log.h"
#include "host/host.h"
#include "patch/updater.h"

namespace et {

// What the controller knows of the program it runs in.
struct Program {
  std::string version;                    // the launcher version; "dev" never replaces itself
  std::optional<std::string> executable;  // the running executable's path, as the system reports it
  std::vector<std::string> args;          // the arguments after the program name, for a restart
};

// The running launcher: build settings' version, /proc's executable path, and `args`.
Program ThisProgram(std::vector<std::string> args);

class App {
 public:
  using Clock = std::chrono::steady_clock;

  // ---- Page methods (bound by the window host) ----
  // A copy of the current view.
  et::View View() const;
  // Starts the installed game; "" when it was started (the launcher quits 1.5 s later), else the
  // sentence to show.
  std::string Play();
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
  // Startup's first step alone: from now on view events and window operations reach the host.
  void attach(const host::HostContext& hc);
  // Cancels a running refresh and closes the log.
  void shutdown(const host::HostContext& hc);
  // A second launch: brings the window back, restored and in front.
  void focus(const host::SecondLaunch& launch);

  // ---- Internal, reachable for tests ----
  // Applies `mutate` to the view under `mu`, then emits the copy as the "view" event (once the
  // host context is known). `mutate` only assigns fields.
  void set(const std::function<void(et::View&)>& mutate);
  // The consumer of the engine's progress reports; `at` is when the report was received.
  void onProgress(const Progress& report);
  void onProgress(const Progress& report, Clock::time_point at);
  // One refresh in the calling thread; returns at once when another one runs.
  void refresh(bool repair);
  // Replaces the running executable by `launcher` and starts it; true when a new launcher runs
  // (the caller must quit), with or without an error.
  std::pair<bool, Error> selfUpdate(const Context& ctx, const et::Launcher& launcher);
  // One server status check; writes Server and Players. Blocks for at most about 3 seconds.
  void checkServer();
  // Checks now and every 30 seconds until the host context (or the controller) ends.
  void watchServer();
  // Waits for every background task the controller started.
  void waitTasks() { tasks.wait(); }
  // Ends the controller's background work (server watch, quit timer, a running refresh) and waits
  // for it; nothing is emitted to the host afterwards. The destructor does it too.
  void stop();

  ~App();

  // Fields, as the window host and the tests need them. Written once before background tasks
  // start: ctx, log, logOut; read-only afterwards. Guarded by mu: the rest below it.
  std::optional<host::HostContext> ctx;
  Config cfg;
  Program program;
  Updater up;
  Logger log;           // discards until startup opened the log file
  bool logOut = false;  // startup opened the log file; shutdown closes it

  // Held by `set` from the change to its emission, so that the page receives the views in the
  // order in which they were made: two threads emitting after releasing `mu` could otherwise
  // deliver an older copy last. Taken before `mu`; nothing else takes it.
  std::mutex emitMu;
  mutable std::mutex mu;
  et::View view;
  bool busy = false;
  std::optional<Context> cancel;  // the most recent refresh's context
  std::string account;
  int64_t lastDone = 0;
  std::optional<Clock::time_point> lastTime;

 private:
  friend std::unique_ptr<App> newApp(Config config, Bytes key, Program program);
  App() = default;

  // The host context as set by startup, or null. `ctx` is written once, but page calls may
  // already run while startup does: they look through this flag, which publishes it.
  const host::HostContext* hostContext() const { return ctxSet.load(std::memory_order_acquire) ? &*ctx : nullptr; }
  std::atomic<bool> ctxSet = false;

  // The parent of every context the controller makes. It follows the host context (cancelled
  // with it) and is cancelled when the controller is destroyed, which stops the server watch and
  // the quit timer, so that joining the background tasks never waits for the next tick.
  Context life = Context::Background();
  Context::Registration lifeFollowsHost;
  HttpClient statusClient;  // no client-wide time-out: each check has its own 3 seconds
  taskGroup tasks;          // last member: joined before anything it uses is destroyed
};

// The controller for `config`, the decoded public key and the program it runs in.
std::unique_ptr<App> newApp(Config config, Bytes key, Program program);

// The player's sentence for a refresh's error.
std::string playerMessage(const Error& err);

// A duration rounded to whole seconds as the log writes it: "0s", "45s", "2m5s", "1h0m7s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace et
