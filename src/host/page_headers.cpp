#include "host/page_headers.h"

#include "host/embedded_files.h"

namespace et::host {
namespace {

// Only our own origin: no remote scripts, styles, pictures, frames or connections.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace

std::vector<Header> PageHeaders(std::string_view path) {
  return {
      {"Content-Type", std::string(ContentTypeOf(path))},
      {"Content-Security-Policy", kContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
}

}  // namespace et::host
