// The launcher's line logger: one line per message, prefixed with the local date and time
// ("2024/05/01 18:03:07 message"), written whole so that lines from several threads never mix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/files/paths.h"

namespace et {

// Copies share one sink. Safe for concurrent use from any thread.
class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  // Writes lines to `file` (opened for appending), which the logger then owns.
  explicit Logger(OsFile file);

  // Writes the timestamp, a space, `msg` and a line feed unless `msg` ends with one, in one
  // write. Control characters inside `msg` are escaped (AppendEscapingControls), so a text from
  // outside can never start a line of its own. Write failures are ignored: a log must never stop
  // the launcher.
  void Print(std::string_view msg) const;

  // True when lines go to a file.
  bool writing() const;

  // Closes the file; later lines, from this or any copy, are discarded.
  void Close() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// The local date and time as the log writes it: "YYYY/MM/DD HH:MM:SS" (no trailing space).
std::string LogTimestamp();
// The same for an instant given as nanoseconds since the Unix epoch.
std::string FormatLogTimestamp(int64_t unix_nanos);

// Appends `text` with every control character written out: a line feed as \n, a carriage return
// as \r, a tab as \t, any other (DEL included) as \xNN. UTF-8 text passes unchanged.
void AppendEscapingControls(std::string& out, std::string_view text);

// Above this size the log is moved aside when it is opened: once per launcher start.
inline constexpr int64_t kLogRotateSize = 1 << 20;

// Opens "launcher.log" in `base` for appending: creates `base` (0755) when missing, first moves
// a log larger than kLogRotateSize to "launcher.log.1" (replacing it), creates the log with 0644.
// Every failure is ignored; when the log cannot be opened, or is not a regular file (a pipe, a
// device), the returned logger discards. Never waits.
Logger OpenLogFile(const std::string& base);

}  // namespace et
