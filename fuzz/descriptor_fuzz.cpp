// Descriptor payloads behind a valid signature: the fuzzer's bytes are signed with the fuzz
// key, so the descriptor reader and the checks after it see every input. A descriptor that
// opens must survive the publisher's encoding unchanged.
#include <cstdlib>

#include "fuzz_key.h"
#include "release/channel.h"
#include "release/manifest.h"

namespace {

bool Same(const et::Channel& a, const et::Channel& b) {
  return a.Channel == b.Channel && a.Version == b.Version && a.Build == b.Build &&
         a.Published.Format() == b.Published.Format() && a.Manifest.SHA256 == b.Manifest.SHA256 &&
         a.Manifest.Size == b.Manifest.Size && a.HasLauncher == b.HasLauncher &&
         a.Launcher.Version == b.Launcher.Version && a.Launcher.Blob.SHA256 == b.Launcher.Blob.SHA256 &&
         a.Launcher.Blob.Size == b.Launcher.Blob.Size && a.AccountURL == b.AccountURL &&
         a.Executable == b.Executable && a.Arguments == b.Arguments && a.Notes == b.Notes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  std::string stored = fuzz::SignedEnvelope({data, size});
  auto c = OpenChannel(fuzz::AsBytes(stored), fuzz::PublicKey());
  if (!c) return 0;
  if (!ValidHash(c->Manifest.SHA256) || !ValidPath(c->Executable)) std::abort();
  std::string payload = EncodeChannel(*c);
  auto again = OpenChannel(fuzz::AsBytes(fuzz::SignedEnvelope(fuzz::AsBytes(payload))), fuzz::PublicKey());
  if (!again || !Same(*c, *again)) std::abort();
  return 0;
}
