#include "base/os/os_error.h"

#include <cerrno>
#include <cstring>

namespace et {
namespace {

ErrorKind kindOf(int err) {
  switch (err) {
    // A file another program holds busy: callers tell "close the game" apart.
    case ETXTBSY:
    case EBUSY: return ErrorKind::InUse;
    case ENOENT: return ErrorKind::NotFound;
    case ENOSPC: return ErrorKind::DiskFull;
#ifdef EDQUOT  // Windows reports a spent quota as a full disk
    case EDQUOT: return ErrorKind::DiskFull;
#endif
    default: return ErrorKind::Plain;
  }
}

}  // namespace

std::string_view OsErrorText(int err) {
  switch (err) {
    case ELOOP: return "Too many levels of symbolic links";
    case ENOTSUP: return "Operation not supported";
    case ETXTBSY: return "Text file busy";
    default: return std::strerror(err);
  }
}

Error OsError(std::string_view op, std::string_view what, int err) {
  return Error::New(fmt::format("{} {}: {}", op, what, OsErrorText(err)), kindOf(err));
}

}  // namespace et
