// Progress of a long job on standard error: a bar redrawn in place with speed and time left
// when standard error is a terminal, a few plain lines otherwise. Safe from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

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

 private:
  void draw(bool final);

  std::mutex mu_;
  bool tty_;
  std::string stage_;
  int64_t total_ = 0;
  int64_t done_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
  bool open_ = false;
};

}  // namespace et
