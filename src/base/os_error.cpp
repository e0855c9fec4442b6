#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace et {

Error OsError(std::string_view op, std::string_view what, int err) {
  // A file another program holds busy is a kind of its own: callers tell "close the game" apart.
  ErrorKind kind = err == ETXTBSY || err == EBUSY ? ErrorKind::InUse : ErrorKind::Plain;
  return Error::New(fmt::format("{} {}: {}", op, what, std::strerror(err)), kind);
}

}  // namespace et
