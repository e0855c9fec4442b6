// The view state: the one record that tells the page everything it shows, and its JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "patch/updater.h"

namespace et {

inline constexpr const char* kPhaseConnecting = "connecting";
inline constexpr const char* kPhaseUpdating = "updating";
inline constexpr const char* kPhaseReady = "ready";
inline constexpr const char* kPhaseError = "error";

struct View {
  std::string Phase;
  std::string Message;
  // The last report of the running update. Never modified once placed here, so copies of the
  // view share it.
  std::shared_ptr<const et::Progress> Progress;
  double Speed = 0;  // smoothed download speed, bytes per second; 0 when none is known
  std::string Installed;
  std::string Available;
  std::string Channel;
  std::string Notes;
  std::string NotesFor;
  std::string Server;
  int64_t Players = 0;
  std::string Launcher;
  bool CanPlay = false;
};

// The page's form: keys "phase", "message", "progress" (left out when absent; "stage", "done",
// "total"), "speed", "installed", "available", "channel", "notes", "notesFor", "server",
// "players", "launcher", "canPlay", in this order.
std::string ViewJSON(const View& v);

}  // namespace et
