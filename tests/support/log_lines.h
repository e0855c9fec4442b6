// The log lines an Updater writes during a test, kept for the test to read. OnLog may be called
// from the download workers: the list locks for itself.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "patch/updater.h"

namespace et::support {

class LogLines {
 public:
  // Points `u`'s OnLog here; the LogLines must outlive the updates `u` runs.
  void Attach(Updater& u) {
    u.OnLog = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Any(const std::string& start) {
    for (const std::string& l : Lines())
      if (l.starts_with(start)) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace et::support
