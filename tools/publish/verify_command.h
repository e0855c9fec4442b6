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
  std::string store;
  std::string pub_file;
  std::string channel = build::kDefaultChannel;
  int threads = 0;  // 0: every usable processor
};

struct VerifyReport {
  std::vector<std::string> problems;  // empty: the store serves the channel soundly
  bool opened = false;                // the descriptor verified and decoded
  Channel channel;
  int64_t files = 0;
  int64_t chunks = 0;  // distinct chunks checked
  int64_t bytes = 0;   // their decoded bytes
  int64_t deltas = 0;  // deltas offered for the manifest, checked
  int64_t delta_bytes = 0;
  int64_t unbased_deltas = 0;  // of those, intact but with bases no longer in the store
  int64_t packed = 0;          // packed forms of the manifest and the delta index, checked
};

// Problems of the store come back in the report; an error only for bad input (the public key
// file, a store folder that does not exist) or cancellation. `progress` may be null.
Result<VerifyReport> VerifyStore(const VerifyOptions& o, const Context& ctx, ProgressLine* progress);

}  // namespace et
