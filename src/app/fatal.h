// The fatal path, only before the window runs: the error on standard error with the log's date
// and time prefix, then exit status 1.
#pragma once

#include "base/core/error.h"

namespace et {

[[noreturn]] void Fatal(const Error& err);

}  // namespace et
