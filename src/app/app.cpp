#include "app/app.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/spawn.h"
#include "base/system.h"
#include "settings/build_settings.h"

namespace et {
namespace {

constexpr auto kUpdateTimeout = std::chrono::seconds(120);

}  // namespace

Program ThisProgram(std::vector<std::string> args) { return Program{build::kVersion, ExecutablePath(), std::move(args)}; }

std::unique_ptr<App> newApp(Config config, Bytes key, Program program) {
  std::unique_ptr<App> a(new App());
  a->up.Feed = config.Feed;
  a->up.Channel = config.Channel;
  a->up.Dir = config.Dir;
  a->up.PublicKey = std::move(key);
  HttpClient::Options http;
  http.timeout = kUpdateTimeout;
  http.caFile = config.CAFile;
  a->up.HTTP = std::make_shared<HttpClient>(http);
  a->view.Phase = kPhaseConnecting;
  a->view.Message = "Connecting to the update server…";
  a->view.Channel = config.Channel;
  a->view.Server = "unknown";
  a->view.Launcher = program.version;
  a->cfg = std::move(config);
  a->program = std::move(program);
  return a;
}

void App::stop() {
  life.Cancel();
  tasks.wait();
}

App::~App() { stop(); }

void App::set(const std::function<void(et::View&)>& mutate) {
  std::lock_guard order(emitMu);
  et::View copy;
  {
    std::lock_guard lock(mu);
    mutate(view);
    copy = view;
  }
  if (auto* hc = hostContext()) host::Emit(*hc, "view", {ViewJSON(copy)});
}

et::View App::View() const {
  std::lock_guard lock(mu);
  return view;
}

void App::onProgress(const Progress& report) { onProgress(report, Clock::now()); }

void App::onProgress(const Progress& report, Clock::time_point at) {
  auto p = std::make_shared<const Progress>(report);
  const bool downloading = report.Stage == kStageDownload;
  set([&](et::View& v) {
    v.Progress = p;
    if (report.Stage == kStageCheck) {
      v.Message = "Checking game files…";
    } else if (report.Stage == kStageInstall) {
      v.Message = "Installing…";
      v.Speed = 0;
    } else if (downloading) {
      v.Message = "Downloading update…";
      // `set` holds mu while this runs: the sample is read under the lock.
      if (!lastTime || report.Done < lastDone) return;
      double elapsed = std::chrono::duration<double>(at - *lastTime).count();
      if (elapsed <= 0.05) return;
      double rate = static_cast<double>(report.Done - lastDone) / elapsed;
      v.Speed = v.Speed == 0 ? rate : 0.8 * v.Speed + 0.2 * rate;
    }
  });
  std::lock_guard lock(mu);
  if (downloading) {
    lastDone = report.Done;
    lastTime = at;
  } else {
    lastDone = 0;
    lastTime.reset();
  }
}

void App::attach(const host::HostContext& hc) {
  ctx = hc;
  ctxSet.store(true, std::memory_order_release);
  lifeFollowsHost = hc.ctx.OnCancel([l = life] { l.Cancel(); });
}

void App::startup(const host::HostContext& hc) {
  attach(hc);
  log = OpenLog(cfg);
  logOut = log.writing();
  log.Print(fmt::format("lanceur {}, stockage {}, canal {}, jeu {}", program.version, cfg.Feed, cfg.Channel, cfg.Dir));
  if (program.executable) (void)Remove(*program.executable + ".old");

  if (auto [state, ok] = up.Installed(); ok) {
    set([&](et::View& v) {
      v.Installed = state.Version;
      v.CanPlay = true;
    });
    std::lock_guard lock(mu);
    account = state.AccountURL;
  }
  if (auto [last, ok] = up.LastChannel(); ok) {
    set([&](et::View& v) {
      v.Notes = last.Notes;
      v.NotesFor = last.Version;
    });
    std::lock_guard lock(mu);
    if (account.empty()) account = last.AccountURL;
  }
  tasks.start([this] { refresh(false); });
  tasks.start([this] { watchServer(); });
}

void App::shutdown(const host::HostContext&) {
  {
    std::lock_guard lock(mu);
    if (cancel) cancel->Cancel();
  }
  if (logOut) log.Close();
}

void App::focus(const host::SecondLaunch&) {
  auto* hc = hostContext();
  if (!hc) return;
  host::Unminimise(*hc);
  host::Show(*hc);
}

void App::OpenFolder() {
  (void)MkdirAll(cfg.Dir);
  SpawnOptions opener;
  opener.search_path = true;
  (void)Spawn("xdg-open", {cfg.Dir}, opener);
}

void App::Minimise() {
  if (auto* hc = hostContext()) host::Minimise(*hc);
}

void App::Quit() {
  if (auto* hc = hostContext()) host::Quit(*hc);
}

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
