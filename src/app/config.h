// The launcher configuration: build settings, then up to two "launcher.json" files (the launcher
// data folder's, then the one beside the executable), then the command-line flags. Built once
// before the window exists and read-only afterwards, so any thread may read it without a lock.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/files/log.h"

namespace et {

struct Config {
  std::string Feed;     // base URL of the update store
  std::vector<std::string> Mirrors;  // further addresses of the same store; file only
  std::string Channel;  // release channel to follow
  std::string Dir;      // game folder; loadConfig makes it absolute
  std::string Base;     // launcher data folder; never read from a file
  bool NoSelfUpdate = false;  // flag only
  // Bytes per second the game's chunk downloads share; 0: no limit. "downloadLimit" in
  // "launcher.json", in embertide-patch's --limit-rate form ("800k", "5M"; "" for none).
  int64_t DownloadLimit = 0;
  // CA certificates trusted besides the system's (PEM). Builds with test hooks take it from
  // EMBERTIDE_TEST_CACERT so whole-program tests and the demo can serve a store with a
  // throw-away CA; a release build never sets it.
  std::string CAFile;
};

// "EmberTide" inside LOCALAPPDATA when that is not empty, else inside the user's configuration
// folder, else the relative folder "EmberTide".
std::string LauncherDataDir();

// Where loadConfig looks; the real places by default, other ones in tests.
struct ConfigPlaces {
  std::string DataDir;                   // launcher data folder
  std::optional<std::string> Executable;  // running executable's path, when known
};

// Builds the configuration from `args` (the program name excluded). Unreadable or undecodable
// "launcher.json" files (also one that is not a regular file or holds over 1 MiB) are skipped
// silently (a file that does not decode changes nothing); a
// flag error writes the error and the usage summary to `err`, and the flags before it keep
// effect. Never fails.
Config loadConfig(std::span<const std::string> args, std::ostream& err);
Config loadConfig(std::span<const std::string> args, std::ostream& err, const ConfigPlaces& places);

// Opens "launcher.log" in config.Base (rotating a log over 1 MiB); a discarding logger when the
// log cannot be opened.
Logger OpenLog(const Config& config);

}  // namespace et
