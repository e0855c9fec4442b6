// The window host: runs the launcher's one window with the embedded page, binds the
// controller's methods to the page, carries events to it, and acts on the window.
//
// This header is the interface only and knows nothing of any toolkit: the controller (src/app)
// is written against it, the desktop implementation lives beside it, and tests use the
// recording fake of tests/support/fake_host.h.
//
// Threads:
// - Run is called once, on the thread that will own the window (the process's main thread),
//   and blocks until the window has closed.
// - Emit, Minimise, Unminimise, Show, Quit and ReleaseSingleInstance may be called from any
//   thread, at any time while Run runs and afterwards (then they do nothing). They never block
//   on the window: the host hands the work to its UI thread and returns.
// - Events are delivered to the page in the order in which Emit was called.
// - The start-up hook runs once, on a background thread of its own, while the page loads.
// - Each call from the page runs its bound method on a background thread of its own, so calls
//   may run at the same time as each other and as anything else. Run returns only once every
//   call has returned from its bound method.
// - The second-instance callback runs on one background thread, one hand-over after another.
// - The shutdown hook runs once, on the thread that called Run, after the message loop ended.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"

namespace et::host {

class Host;

// What every window operation and event emission needs; handed to the start-up hook. Its
// context is never cancelled and has no deadline: contexts derived from it end only by their
// own cancellation or time-out, and tasks that wait for it run until the process ends.
struct HostContext {
  Context Ctx;
  et::host::Host* Host = nullptr;  // outlives every task the hooks start (it lives until the process ends)
};

// One method of the bound object as the page sees it. `args` is the JSON text of an array of the
// call's arguments ("[]" when there are none). The result is the JSON text of the return value
// ("null" for nothing, a JSON string for a text, an object for a record); an error rejects the
// page's promise with its message.
using BoundMethod = std::function<Result<std::string>(std::string_view args)>;

struct Binding {
  std::string Name;  // as the page calls it, e.g. "View"
  BoundMethod Call;
};

// One file of the page, addressed by its path relative to the page's root ("index.html",
// "key-art.jpg"). The bytes stay valid for the whole run (they are embedded in the program).
struct PageFile {
  std::string_view Path;
  std::span<const uint8_t> Content;
};

// A second launch of the program while this one runs: its arguments after the program name and
// its working folder.
struct SecondLaunch {
  std::vector<std::string> Args;
  std::string WorkingDir;
};

struct Rgba {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};

struct Settings {
  std::string Title;
  int Width = 0, Height = 0;  // device-independent pixels; the window is centred at start
  bool Resizable = false;
  bool Frameless = true;
  Rgba Background;  // painted before the page draws

  // The page; "index.html" is the start page.
  std::vector<PageFile> Page;
  // The bound object's methods, reachable from the page as window.embertide.app.<name>.
  std::vector<Binding> Bindings;

  // Called once with the host context while the page loads (background thread).
  std::function<void(const HostContext&)> OnStartup;
  // Called once after the window has closed (the thread that called Run).
  std::function<void(const HostContext&)> OnShutdown;

  // Where the web view keeps its own data (Windows: "WebView2" in the launcher's data folder);
  // empty leaves it to the web view.
  std::string WebDataFolder;

  // Only one process per identifier and user session shows a window; a later launch hands its
  // arguments and working folder to `OnSecondLaunch` of the running one and exits with 0.
  std::string SingleInstanceId;
  std::function<void(const SecondLaunch&)> OnSecondLaunch;
};

class Host {
 public:
  virtual ~Host() = default;

  // Shows the window, serves the page, calls the start-up hook, runs until Quit, closes the
  // window, waits for the start-up hook and the page calls still running, calls the shutdown
  // hook and returns. An error only when the host cannot start.
  // A second instance (see Settings::single_instance_id) returns without error at once.
  virtual Status Run(Settings settings) = 0;

  // Delivers the event `name` to the page's listeners. Each argument is one JSON text; the
  // listeners receive them decoded, in order.
  virtual void Emit(std::string_view name, std::vector<std::string> args) = 0;

  virtual void Minimise() = 0;
  // Restores a minimised window.
  virtual void Unminimise() = 0;
  // Makes the window visible, raises it above all others and gives it the focus.
  virtual void Show() = 0;
  // Ends the message loop; Run then closes the window, calls the shutdown hook and returns.
  virtual void Quit() = 0;

  // Gives up the single-instance lock and stops answering hand-overs, so that a process started
  // from now on comes up as the first instance. A launcher that restarts itself after replacing
  // its executable calls this right before starting the new process; the window stays until
  // Quit. Later calls do nothing.
  virtual void ReleaseSingleInstance() = 0;
};

// The operations in the form the controller uses them: with the host context. Each does nothing
// when the context has no host yet.
inline void Emit(const HostContext& hc, std::string_view name, std::vector<std::string> args) {
  if (hc.Host) hc.Host->Emit(name, std::move(args));
}
inline void Minimise(const HostContext& hc) {
  if (hc.Host) hc.Host->Minimise();
}
inline void Unminimise(const HostContext& hc) {
  if (hc.Host) hc.Host->Unminimise();
}
inline void Show(const HostContext& hc) {
  if (hc.Host) hc.Host->Show();
}
inline void Quit(const HostContext& hc) {
  if (hc.Host) hc.Host->Quit();
}
inline void ReleaseSingleInstance(const HostContext& hc) {
  if (hc.Host) hc.Host->ReleaseSingleInstance();
}

}  // namespace et::host
