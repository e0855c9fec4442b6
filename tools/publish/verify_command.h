// The "verify" command: checks a store as a client would, from the signed descriptor of a
// channel down to every chunk and every delta offered, and lists every problem found rather than stopping at the first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "release/channel.h"
#include "settings/build_settings.h"

namespace et {

class ProgressLine;

struct VerifyOptions {
  std::string Store;
  std::string PubFile;
  std::string Channel = build::kDefaultChannel;
  int Threads = 0;  // 0: every usable processor
};

struct VerifyReport {
  std::vector<std::string> Problems;  // empty: the store serves the channel soundly
  bool Opened = false;                // the descriptor verified and decoded
  et::Channel Channel;
  int64_t Files = 0;
  int64_t Chunks = 0;  // distinct chunks checked
  int64_t Bytes = 0;   // their decoded bytes
  int64_t Deltas = 0;  // deltas offered for the manifest, checked
  int64_t DeltaBytes = 0;
  int64_t UnbasedDeltas = 0;  // of those, intact but with bases no longer in the store
  int64_t Packed = 0;          // packed forms of the manifest and the delta index, checked
};

// Problems of the store come back in the report; an error only for bad input (the public key
// file, a store folder that does not exist) or cancellation. `progress` may be null.
Result<VerifyReport> VerifyStore(const VerifyOptions& o, const Context& ctx, ProgressLine* progress);

}  // namespace et
