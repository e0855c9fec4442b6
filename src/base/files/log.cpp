/*
 * Builds each log line as one string outside the lock, then writes it under the lock into a sink
 * that copies of a Logger share. Closing the file through one copy therefore silences the others.
 * OpenLogFile prepares the folder and the file, and falls back to a Logger without a sink, whose
 * calls do nothing.
 */
#include "base/files/log.h"

#include <time.h>

#include "base/files/regular.h"
#include "base/core/mutex.h"
#include "base/os/system.h"

namespace et {

struct Logger::Sink {
  Mutex Mu;
  OsFile File ET_GUARDED_BY(Mu);  // closed: lines are discarded
};

Logger::Logger(OsFile file) : sink_(std::make_shared<Sink>()) {
  MutexLock lock(sink_->Mu);
  sink_->File = std::move(file);
}

void Logger::Print(std::string_view msg) const {
  if (!sink_) return;
  // Taken before the lock, so lines from two threads may land slightly out of time order.
  std::string line = LogTimestamp();
  line += ' ';
  // Drops one line feed only; a second one before it stays and is escaped.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  AppendEscapingControls(line, msg);
  line += '\n';
  MutexLock lock(sink_->Mu);
  // The lock also keeps Close from freeing the descriptor under a write in progress.
  if (!sink_->File.is_open()) return;
  (void)sink_->File.Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

bool Logger::writing() const {
  if (!sink_) return false;
  MutexLock lock(sink_->Mu);
  return sink_->File.is_open();
}

void Logger::Close() const {
  if (!sink_) return;
  MutexLock lock(sink_->Mu);
  sink_->File.Close();
}

std::string FormatLogTimestamp(int64_t unix_nanos) {
  static const bool tz_loaded = (::tzset(), true);
  (void)tz_loaded;
  time_t secs = static_cast<time_t>(unix_nanos / 1'000'000'000);
  // Division rounds toward zero: -1500000000 gives -1 second, which this lowers to -2.
  if (unix_nanos < 0 && unix_nanos % 1'000'000'000 != 0) --secs;  // floor, not truncation
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LogTimestamp() { return FormatLogTimestamp(WallClockNanos()); }

void AppendEscapingControls(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Compared as unsigned, so bytes from 0x80 up, which UTF-8 uses, pass through.
    if (b >= 0x20 && b != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", b);
    }
  }
}

Logger OpenLogFile(const std::string& base) {
  std::string path = JoinPath(base, "launcher.log");
  (void)MkdirAll(base);
  // Has to come before the open, or new lines would go on into the renamed file.
  if (auto info = Stat(path); info && info->Regular && info->Size > kLogRotateSize) (void)Rename(path, path + ".1");
  // A pipe or a device there would block the start or swallow the lines: only a regular file.
  auto file = OpenRegularFile(path, RegularOpen::AppendCreate);
  if (!file) return Logger();
  return Logger(std::move(*file));
}

}  // namespace et
