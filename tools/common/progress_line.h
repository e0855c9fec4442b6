// Progress of a long job on standard error: a bar redrawn in place with speed and time left
// when standard error is a terminal, a few plain lines otherwise. Safe from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/core/mutex.h"

namespace et {

// A byte count in decimal megabytes with one decimal: "12.3 MB".
std::string Megabytes(int64_t n);

class ProgressLine {
 public:
  ProgressLine();

  // Starts a stage; `total` is in bytes (0 when unknown).
  void Stage(const std::string& name, int64_t total);
  // Sets how many bytes of the current stage are done.
  void Update(int64_t done);
  // Ends the current line.
  void Finish();
  // Writes one line of its own; on a terminal the bar is cleared first and redrawn after it.
  void Note(const std::string& text);

 private:
  void draw(bool final) ET_REQUIRES(mu_);

  Mutex mu_;
  const bool tty_;
  std::string stage_ ET_GUARDED_BY(mu_);
  int64_t total_ ET_GUARDED_BY(mu_) = 0;
  int64_t done_ ET_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point started_ ET_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point drawn_ ET_GUARDED_BY(mu_);
  bool open_ ET_GUARDED_BY(mu_) = false;
};

}  // namespace et
