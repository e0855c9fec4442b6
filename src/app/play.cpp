// Game launch: the installed game with its recorded arguments and account URL; the launcher
// quits 1.5 seconds after the game process exists.
#include "app/app.h"
#include "base/fs.h"
#include "base/spawn.h"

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
    std::lock_guard lock(mu);
    if (busy) return "Please wait for the update to finish.";
  }
  auto [state, ok] = up.Installed();
  if (!ok || state.Executable.empty()) return "The game is not installed yet.";

  const std::string program = JoinPath(cfg.Dir, NativeRelative(state.Executable));
  std::vector<std::string> args = state.Arguments;
  if (!state.AccountURL.empty()) args.push_back("-AccountUrl=" + state.AccountURL);

  SpawnOptions options;
  options.dir = DirName(program);
  if (auto s = Spawn(program, args, options); !s) {
    log.Print(fmt::format("lancement du jeu : {}", s.error()));
    return "Could not start the game. Try Repair.";
  }
  log.Print(fmt::format("jeu lancé : {} {}", program, joinArgs(args)));
  tasks.start([this] {
    // The controller ending first (tests, or the launcher already quitting) cuts the wait short.
    if (life.WaitFor(kQuitDelay)) return;
    if (auto* hc = hostContext()) host::Quit(*hc);
  });
  return "";
}

}  // namespace et
