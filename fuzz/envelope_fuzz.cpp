// Stored channel descriptors exactly as a store sends them: the envelope is read before any
// signature check, so its reader sees hostile bytes first.
#include <cstdlib>

#include "fuzz_key.h"
#include "release/channel.h"
#include "release/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  auto c = OpenChannel({data, size}, fuzz::PublicKey());
  if (!c) return 0;
  // Only what the fuzz key signed opens, and then it keeps every promise of OpenChannel.
  if (!ValidHash(c->Manifest.SHA256) || (c->HasLauncher && !ValidHash(c->Launcher.Blob.SHA256)) ||
      !ValidPath(c->Executable))
    std::abort();
  return 0;
}
