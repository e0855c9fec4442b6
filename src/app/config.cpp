#include "app/config.h"

#include "base/core/flags.h"
#include "base/files/paths.h"
#include "base/files/regular.h"
#include "base/encoding/json.h"
#include "base/core/rate_limit.h"
#include "base/os/system.h"
#include "base/os/working_dir.h"
#include "settings/build_settings.h"

namespace et {
namespace {

// Far more than any real configuration; a file past it is skipped like an undecodable one.
constexpr size_t kConfigFileLimit = 1 << 20;

// Applies one "launcher.json" key by key. All or nothing: a file that fails to decode (bad
// syntax, a value of the wrong type) leaves `cfg` untouched, so what takes effect never depends
// on where in the file the mistake stands.
// A rate in the patcher's --limit-rate form; the empty text lifts a limit set before.
Status readRate(json::Element e, int64_t* out) {
  std::string text;
  if (auto s = json::Read(e, &text); !s) return s;
  if (text.empty()) {
    *out = 0;
    return {};
  }
  auto rate = ParseRate(text);
  if (!rate) return Fail(rate.error());
  *out = *rate;
  return {};
}

void applyFile(const std::string& path, Config* cfg) {
  auto text = ReadRegularFileText(path, kConfigFileLimit);
  if (!text) return;
  auto doc = json::Document::Parse(*text);
  if (!doc) return;
  Config next = *cfg;
  json::ObjectReader reader;
  reader.Bind("feed", &next.Feed).Bind("channel", &next.Channel).Bind("dir", &next.Dir);
  reader.Field("downloadLimit", [&next](json::Element e) -> Status { return readRate(e, &next.DownloadLimit); });
  reader.Bind("mirrors", &next.Mirrors);
  if (!reader.Read(doc->root())) return;
  *cfg = std::move(next);
}

}  // namespace

std::string LauncherDataDir() {
  std::string root = GetEnv("LOCALAPPDATA");
  if (root.empty()) root = UserConfigDir().value_or("");
  return JoinPath(root, "EmberTide");
}

Config loadConfig(std::span<const std::string> args, std::ostream& err) {
  ConfigPlaces places{LauncherDataDir(), ExecutablePath()};
#ifdef EMBERTIDE_TEST_HOOKS
  // Wine sets LOCALAPPDATA and APPDATA itself from its prefix: tests under it that run side by
  // side name a data folder of their own this way.
  if (auto dir = GetEnv("EMBERTIDE_TEST_DATA_DIR"); !dir.empty()) places.DataDir = dir;
#endif
  Config cfg = loadConfig(args, err, places);
#ifdef EMBERTIDE_TEST_HOOKS
  cfg.CAFile = GetEnv("EMBERTIDE_TEST_CACERT");
#endif
  return cfg;
}

Config loadConfig(std::span<const std::string> args, std::ostream& err, const ConfigPlaces& places) {
  Config cfg;
  cfg.Base = places.DataDir;
  cfg.Dir = JoinPath(places.DataDir, "Game");
  cfg.Feed = build::kDefaultFeed;
  cfg.Channel = build::kDefaultChannel;

  applyFile(JoinPath(places.DataDir, "launcher.json"), &cfg);
  if (places.Executable) applyFile(JoinPath(DirName(*places.Executable), "launcher.json"), &cfg);

  FlagSet flags("launcher", err);
  flags.String(&cfg.Feed, "feed", cfg.Feed, "stockage des mises à jour");
  flags.String(&cfg.Channel, "channel", cfg.Channel, "canal");
  flags.String(&cfg.Dir, "dir", cfg.Dir, "dossier du jeu");
  flags.Bool(&cfg.NoSelfUpdate, "noselfupdate", false, "ne pas mettre à jour le lanceur");
  // Errors are already on `err`; the launcher carries on with what was parsed.
  (void)flags.Parse(args);
  // The game is started from inside its folder: a relative folder would then name another place.
  cfg.Dir = MakeAbsolute(cfg.Dir);
  return cfg;
}

Logger OpenLog(const Config& config) { return OpenLogFile(config.Base); }

}  // namespace et
