// Game launch: the installed game with its recorded arguments and account_ URL; the launcher
// quits 1.5 seconds after the game process exists.
#include "app/app.h"
#include "base/files/paths.h"
#include "base/os/spawn.h"

namespace et {
namespace {

constexpr auto kQuitDelay = std::chrono::milliseconds(1500);

std::string joinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::string App::Play() {
  {
    MutexLock lock(mu_);
    if (busy_) return "Please wait for the update to finish.";
  }
  auto [state, ok] = updater_.Installed();
  if (!ok || state.Executable.empty()) return "The game is not installed yet.";

  const std::string game = JoinPath(cfg_.Dir, NativeRelative(state.Executable));
  std::vector<std::string> args = state.Arguments;
  if (!state.AccountURL.empty()) args.push_back("-AccountUrl=" + state.AccountURL);

  SpawnOptions options;
  options.Dir = DirName(game);
  if (auto s = Spawn(game, args, options); !s) {
    log_.Print(fmt::format("lancement du jeu : {}", s.error()));
    return "Could not start the game. Try Repair.";
  }
  log_.Print(fmt::format("jeu lancé : {} {}", game, joinArgs(args)));
  tasks_.start([this] {
    // The controller ending first (tests, or the launcher already quitting) cuts the wait short.
    if (lifetime_.WaitFor(kQuitDelay)) return;
    if (auto* hc = hostContext()) host::Quit(*hc);
  });
  return "";
}

}  // namespace et
