// The launcher's self-update: the channel's launcher build replaces the running executable,
// which stays beside it as ".old" until the next start, and is started in its place.
#include "app/app.h"
#include "app/executable_swap.h"
#include "base/files/paths.h"
#include "base/os/spawn.h"
#include "release/hash.h"

namespace et {

std::pair<bool, Error> App::selfUpdate(const Context& refresh, const et::Launcher& launcher) {
  if (!program_.Executable) return {false, Error::New("chemin du lanceur inconnu")};
  auto exe = ResolvedPath(*program_.Executable);
  if (!exe) return {false, exe.error()};
  FileCalls& files = *updater_.Files;
  auto current = ReadFile(*exe, files);
  if (!current) return {false, current.error()};
  if (Sum(*current) == launcher.Blob.SHA256) return {false, Error()};

  set([](et::View& v) {
    v.Phase = kPhaseUpdating;
    v.Message = "Updating the launcher…";
  });
  auto data = updater_.FetchBlob(refresh, LauncherKey(launcher.Blob.SHA256), launcher.Blob);
  if (!data) return {false, data.error()};

  if (auto s = SwapExecutable(*exe, *data, files); !s) return {false, s.error()};
  log_.Print(fmt::format("lanceur mis à jour vers {}", launcher.Version));

  // The new launcher must find the single-instance lock free, or it would hand its arguments to
  // this quitting instance and exit: give the lock up first.
  if (auto* hc = hostContext()) host::ReleaseSingleInstance(*hc);
  SpawnOptions inherit;
  inherit.NullStreams = false;
  if (auto s = Spawn(*exe, program_.Args, inherit); !s) return {true, s.error()};
  return {true, Error()};
}

}  // namespace et
