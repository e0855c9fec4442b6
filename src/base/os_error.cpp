#include "base/os_error.h"

#include <cstring>

namespace et {

Error OsError(std::string_view op, std::string_view what, int err) {
  return Error::New(fmt::format("{} {}: {}", op, what, std::strerror(err)));
}

}  // namespace et
