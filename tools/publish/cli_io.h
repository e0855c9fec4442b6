// The output side every command of embertide-publish shares: results on `out`, one-line errors
// and the usage on `err`, and the exit status that goes with each.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/core/flags.h"
#include "cli.h"

namespace et {

inline constexpr std::string_view kTool = "embertide-publish";

struct Io {
  std::ostream& Out;
  std::ostream& Err;
  std::function<std::string()> UsageText;

  int usage(std::string_view message) {
    Err << kTool << ": " << message << "\n" << UsageText();
    return kExitUsage;
  }
  int failure(const Error& e) {
    Err << kTool << ": " << e.message() << "\n";
    return kExitFailure;
  }
  // The exit status after a failed parse: 0 after a help request, 2 otherwise.
  int parseFailure(const Error& e) {
    if (!Is(e, ErrHelp)) return usage(e.message());
    Out << UsageText();
    return kExitOk;
  }
};

}  // namespace et
