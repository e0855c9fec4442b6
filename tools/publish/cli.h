// The command line of embertide-publish: "keygen", "release", "verify", "list", "promote",
// "rollback" and "prune". Exit status 0 on success, 1 on failure (one line on the error stream), 2 on a usage error.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/core/context.h"

namespace et {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs one command; `args` excludes the program name. Results go to `out`, errors, usage and
// progress to `err` (the progress bar itself always draws on standard error).
int RunPublish(std::span<const std::string> args, const Context& ctx, std::ostream& out, std::ostream& err);

}  // namespace et
