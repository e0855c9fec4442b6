// The one way the base layer turns an operating-system error number into an Error: the
// operation, what it was applied to and the system's text, like
// "open /x/y: No such file or directory". A file held busy (ETXTBSY, EBUSY) gives an error of
// kind InUse. Safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace et {

Error OsError(std::string_view op, std::string_view what, int err);

}  // namespace et
