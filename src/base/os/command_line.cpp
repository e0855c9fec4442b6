#include "base/os/command_line.h"

namespace et {

std::string QuoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    // Backslashes are literal unless a quote follows them, where each one is doubled; before the
    // closing quote too.
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') ++i, ++backslashes;
    if (i == arg.size()) {
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    out += arg[i];
  }
  out += '"';
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The first word is read up to the next quote, with no escapes.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    line += ' ';
    line += QuoteWindowsArgument(a);
  }
  return line;
}

}  // namespace et
