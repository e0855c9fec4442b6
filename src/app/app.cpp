// The controller's core: construction, the view and its events, the host hooks and the page
// methods that only hand work on.
#include "app/app.h"

#include "base/files/paths.h"
#include "base/encoding/json.h"
#include "base/os/spawn.h"
#include "base/os/system.h"
#include "settings/build_settings.h"

namespace et {
namespace {

constexpr auto kUpdateTimeout = std::chrono::seconds(120);

}  // namespace

Program ThisProgram(std::vector<std::string> args) { return Program{build::kVersion, ExecutablePath(), std::move(args)}; }

// Only wires the parts together: no task starts and nothing reaches a host until `startup`.
std::unique_ptr<App> newApp(Config config, Bytes key, Program program) {
  std::unique_ptr<App> a(new App());
  a->updater_.Feed = config.Feed;
  a->updater_.Mirrors = config.Mirrors;
  // Captures the controller rather than the logger, so lines go to whichever log `log_` holds when
  // they are printed, including the one `startup` opens later.
  a->updater_.OnNotice = [app = a.get()](const std::string& line) { app->log_.Print(line); };
  a->updater_.Channel = config.Channel;
  a->updater_.Dir = config.Dir;
  a->updater_.PublicKey = std::move(key);
  a->updater_.DownloadLimit = config.DownloadLimit;
  HttpClient::Options http;
  http.Timeout = kUpdateTimeout;
  http.CaFile = config.CAFile;
  http.MinSpeed = HttpClient::MinSpeedUnder(config.DownloadLimit);
  a->updater_.HTTP = std::make_shared<HttpClient>(http);
  // The engine's notes (what the deltas saved) go to the launcher's log.
  a->updater_.OnLog = [app = a.get()](const std::string& line) { app->log_.Print(line); };
  {
    MutexLock lock(a->mu_);
    a->view_.Phase = kPhaseConnecting;
    a->view_.Message = "Connecting to the update server…";
    a->view_.Channel = config.Channel;
    a->view_.Server = "unknown";
    a->view_.Launcher = program.Version;
  }
  // Moved last, because the steps above still read `config` and `program`.
  a->cfg_ = std::move(config);
  a->program_ = std::move(program);
  return a;
}

void App::stop() {
  lifetime_.Cancel();
  tasks_.wait();
}

App::~App() { stop(); }

// `mutate` must not call `set` or `View`: both lock a mutex this thread already holds. The JSON is
// built from the copy, so readers of the view don't wait for the encoding or the host.
void App::set(const std::function<void(et::View&)>& mutate) {
  MutexLock order(emitMu_);
  et::View copy;
  {
    MutexLock lock(mu_);
    mutate(view_);
    copy = view_;
  }
  if (auto* hc = hostContext()) host::Emit(*hc, "view", {ViewJSON(copy)});
}

et::View App::View() const {
  MutexLock lock(mu_);
  return view_;
}

void App::onProgress(const Progress& report) { onProgress(report, Clock::now()); }

// The speed is a moving average over download reports. With the last sample at 1,000,000 bytes and
// a speed of 1,000,000 B/s, a report of 1,500,000 bytes 0.25 s later gives a rate of 2,000,000 and
// a new speed of 0.8 * 1,000,000 + 0.2 * 2,000,000 = 1,200,000. A speed of 0 takes the first rate
// unsmoothed.
void App::onProgress(const Progress& report, Clock::time_point at) {
  auto p = std::make_shared<const Progress>(report);
  const bool downloading = report.Stage == Stage::Download;
  set([&](et::View& v) {
    v.Progress = p;
    if (report.Stage == Stage::Check) {
      v.Message = "Checking game files…";
    } else if (report.Stage == Stage::Install) {
      v.Message = "Installing…";
      v.Speed = 0;
    } else if (downloading) {
      v.Message = "Downloading update…";
      mu_.assertHeld();  // `set` holds it while this runs: the sample is read under the lock
      // Without an earlier sample, or when the count went backwards, there is no rate to compute.
      // This leaves only the lambda: the view is still emitted, with its old speed.
      if (!lastTime_ || report.Done < lastDone_) return;
      double elapsed = std::chrono::duration<double>(at - *lastTime_).count();
      if (elapsed <= 0.05) return;
      double rate = static_cast<double>(report.Done - lastDone_) / elapsed;
      v.Speed = v.Speed == 0 ? rate : 0.8 * v.Speed + 0.2 * rate;
    }
  });
  // Stored after `set`, since the lambda needs the previous sample, and under a lock of its own
  // because `set` takes `mu_` itself.
  MutexLock lock(mu_);
  if (downloading) {
    lastDone_ = report.Done;
    lastTime_ = at;
  } else {
    lastDone_ = 0;
    lastTime_.reset();
  }
}

void App::attach(const host::HostContext& hc) {
  host_ = hc;
  // Must follow the write to `host_`: a thread that reads true here through `hostContext` then
  // sees the complete context.
  hostSet_.store(true, std::memory_order_release);
  lifetimeFollowsHost_ = hc.Ctx.OnCancel([l = lifetime_] { l.Cancel(); });
}

// The order matters: the host and the log are in place before the background tasks, which use them
// without a lock, start at the end.
void App::startup(const host::HostContext& hc) {
  attach(hc);
  log_ = OpenLog(cfg_);
  logOut_ = log_.writing();
  log_.Print(fmt::format("lanceur {}, stockage {}, canal {}, jeu {}", program_.Version, cfg_.Feed, cfg_.Channel, cfg_.Dir));
  if (!cfg_.Mirrors.empty()) log_.Print(fmt::format("miroirs : {}", fmt::join(cfg_.Mirrors, ", ")));
  // A failed removal is ignored; the next start tries again.
  if (program_.Executable) (void)Remove(*program_.Executable + ".old");

  if (auto [state, ok] = updater_.Installed(); ok) {
    set([&](et::View& v) {
      v.Installed = state.Version;
      v.CanPlay = true;
    });
    MutexLock lock(mu_);
    account_ = state.AccountURL;
  }
  if (auto [last, ok] = updater_.LastChannel(); ok) {
    set([&](et::View& v) {
      v.Notes = last.Notes;
      v.NotesFor = last.Version;
    });
    MutexLock lock(mu_);
    // The installed game's address wins; the last known channel only fills a gap.
    if (account_.empty()) account_ = last.AccountURL;
  }
  tasks_.start([this] { refresh(false); });
  tasks_.start([this] { watchServer(); });
}

void App::shutdown(const host::HostContext&) {
  {
    MutexLock lock(mu_);
    if (currentRefresh_) currentRefresh_->Cancel();
  }
  // False when `startup` never ran or opened no log file, so there is nothing to close.
  if (logOut_) log_.Close();
}

void App::focus(const host::SecondLaunch&) {
  auto* hc = hostContext();
  if (!hc) return;
  host::Unminimise(*hc);
  host::Show(*hc);
}

void App::OpenFolder() {
  (void)MkdirAll(cfg_.Dir);
  (void)OpenInFileManager(cfg_.Dir);
}

void App::Minimise() {
  if (auto* hc = hostContext()) host::Minimise(*hc);
}

void App::Quit() {
  if (auto* hc = hostContext()) host::Quit(*hc);
}

// The handlers ignore their arguments and capture `this`, so they must not be called once the
// controller is gone. Methods without a result answer with JSON `null`.
std::vector<host::Binding> App::Bindings() {
  auto none = [](std::function<void()> fn) {
    return [fn = std::move(fn)](std::string_view) -> Result<std::string> {
      fn();
      return std::string("null");
    };
  };
  return {
      {"View", [this](std::string_view) -> Result<std::string> { return ViewJSON(View()); }},
      {"Play", [this](std::string_view) -> Result<std::string> { return json::WriteCompact(json::Value(Play())); }},
      {"Retry", none([this] { Retry(); })},
      {"Repair", none([this] { Repair(); })},
      {"OpenFolder", none([this] { OpenFolder(); })},
      {"Minimise", none([this] { Minimise(); })},
      {"Quit", none([this] { Quit(); })},
  };
}

}  // namespace et
