/*
 * Tracks one stage at a time under a mutex and prints it to standard error. Stage closes the line
 * before it and resets the count and the clock, Update stores the count and redraws at most every
 * 100 ms, and Finish ends the line. Speed and time left come from the average since the stage
 * began.
 */
#include "progress_line.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/os/process.h"

namespace et {
namespace {

// Rounds to the nearest second, so 59.6 gives "1:00". From an hour on the seconds are dropped:
// 3725 gives "1h02m".
std::string Duration(double seconds) {
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string Megabytes(int64_t n) { return fmt::format("{:.1f} MB", static_cast<double>(n) / 1e6); }

ProgressLine::ProgressLine() : tty_(StderrIsTerminal()) {}

void ProgressLine::Stage(const std::string& name, int64_t total) {
  MutexLock lock(mu_);
  // Lets a caller name the stage before every Update: a repeat keeps the count and the start time.
  if (name == stage_ && total == total_) return;
  if (open_) draw(true);
  stage_ = name;
  total_ = total;
  done_ = 0;
  started_ = drawn_ = std::chrono::steady_clock::now();
  open_ = true;
  if (!tty_) std::fputs(fmt::format("{}: {}\n", stage_, Megabytes(total_)).c_str(), stderr);
  else draw(false);
}

void ProgressLine::Update(int64_t done) {
  MutexLock lock(mu_);
  done_ = done;
  auto now = std::chrono::steady_clock::now();
  if (tty_ && now - drawn_ >= std::chrono::milliseconds(100)) {
    drawn_ = now;
    draw(false);
  }
}

void ProgressLine::Finish() {
  MutexLock lock(mu_);
  if (open_) draw(true);
  open_ = false;
}

void ProgressLine::Note(const std::string& text) {
  MutexLock lock(mu_);
  std::fputs(fmt::format("{}{}\n", tty_ && open_ ? "\r\x1b[K" : "", text).c_str(), stderr);
  if (tty_ && open_) draw(false);
}

void ProgressLine::draw(bool final) {
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  double speed = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  if (!tty_) {
    if (final) {
      std::fputs(fmt::format("{}: {} in {:.1f} s ({}/s)\n", stage_, Megabytes(done_), elapsed, Megabytes(
                     static_cast<int64_t>(speed))).c_str(), stderr);
    }
    return;
  }
  constexpr int kWidth = 30;
  // An unknown total shows a full bar, and the cap keeps it within kWidth. 20 of 40 MB gives 0.5,
  // so 15 of 30 marks.
  double ratio = total_ > 0 ? std::min(1.0, static_cast<double>(done_) / static_cast<double>(total_)) : 1.0;
  int filled = static_cast<int>(ratio * kWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.resize(kWidth, '-');
  std::string left = speed > 0 && total_ > done_ ? Duration(static_cast<double>(total_ - done_) / speed) : "0:00";
  std::string line = fmt::format("\r{:<8} [{}] {:>3.0f}% {} / {}  {}/s  {} left\x1b[K", stage_, bar, ratio * 100,
                                 Megabytes(done_), Megabytes(total_), Megabytes(static_cast<int64_t>(speed)), left);
  if (final) line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace et
