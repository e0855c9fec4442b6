// Manifest paths: an accepted path, joined to the game folder the way the patcher joins it,
// stays inside the game folder and outside its state folder, and carries no control byte.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files/paths.h"
#include "release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  std::string_view p(reinterpret_cast<const char*>(data), size);
  auto ok = ValidPath(p);
  if (!ok) {
    if (ok.error().message().find("chemin refusé dans le manifeste : ") != 0) std::abort();
    return 0;
  }
  for (char ch : p)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == '\\' || ch == ':') std::abort();
  const std::string root = "/game";
  std::string local = JoinPath(root, NativeRelative(p));
  if (local != root && !local.starts_with(root + "/")) std::abort();
  if (local == root + "/.patch" || local.starts_with(root + "/.patch/")) std::abort();
  return 0;
}
