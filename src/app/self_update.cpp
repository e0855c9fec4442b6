// The launcher's self-update: the channel's launcher build replaces the running executable,
// which stays beside it as ".old" until the next start, and is started in its place.
#include "app/app.h"
#include "base/fs.h"
#include "base/spawn.h"
#include "release/hash.h"

namespace et {

std::pair<bool, Error> App::selfUpdate(const Context& refresh, const et::Launcher& launcher) {
  if (!program_.executable) return {false, Error::New("chemin du lanceur inconnu")};
  auto exe = ResolveLinks(*program_.executable);
  if (!exe) return {false, exe.error()};
  auto current = ReadFile(*exe);
  if (!current) return {false, current.error()};
  if (Sum(*current) == launcher.blob.SHA256) return {false, Error()};

  set([](et::View& v) {
    v.Phase = kPhaseUpdating;
    v.Message = "Updating the launcher…";
  });
  auto data = updater_.FetchBlob(refresh, LauncherKey(launcher.blob.SHA256), launcher.blob);
  if (!data) return {false, data.error()};

  const std::string fresh = *exe + ".new", old = *exe + ".old";
  {
    auto f = OsFile::Open(fresh, OsFile::Mode::WriteCreateTruncate);
    if (!f) return {false, f.error()};
    if (auto s = f->Write(*data); !s) return {false, s.error()};
  }
  // Also when an earlier ".new" kept other permission bits through the truncation.
  if (auto s = SetMode(fresh, 0755); !s) return {false, s.error()};
  (void)Remove(old);
  if (auto s = Rename(*exe, old); !s) return {false, s.error()};
  if (auto s = Rename(fresh, *exe); !s) {
    (void)Rename(old, *exe);
    return {false, s.error()};
  }
  log_.Print(fmt::format("lanceur mis à jour vers {}", launcher.Version));

  // The new launcher must find the single-instance lock free, or it would hand its arguments to
  // this quitting instance and exit: give the lock up first.
  if (auto* hc = hostContext()) host::ReleaseSingleInstance(*hc);
  SpawnOptions inherit;
  inherit.null_streams = false;
  if (auto s = Spawn(*exe, program_.args, inherit); !s) return {true, s.error()};
  return {true, Error()};
}

}  // namespace et
