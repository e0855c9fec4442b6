// The one way the base layer turns an operating-system error number into an Error: the
// operation, what it was applied to and the system's text, like
// "open /x/y: No such file or directory". Its kind tells a file held busy (ETXTBSY, EBUSY:
// InUse), a missing one (ENOENT: NotFound) and a full disk (ENOSPC, EDQUOT: DiskFull) apart.
// Safe from any thread.
#pragma once

#include <string_view>

#include "base/core/error.h"

namespace et {

Error OsError(std::string_view op, std::string_view what, int err);

// The system's text for `err`, as OsError writes it: the C library's, and on Windows, whose C
// library has none for the numbers POSIX added later, this layer's own for those.
std::string_view OsErrorText(int err);

}  // namespace et
