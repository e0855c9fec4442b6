// The "rollback" command: makes an earlier release of a channel, still whole in the store,
// current again.
// Called on one thread; holds the store's lock while it runs.
#pragma once

#include <string>
#include <vector>

#include "base/core/error.h"
#include "release/channel.h"

namespace et {

struct RollbackOptions {
  std::string Store;
  std::string KeyFile;
  std::string Channel;
  std::string Version;
};

struct RollbackSummary {
  et::Channel Channel;   // as written
  et::Channel Replaced;  // the descriptor it replaced
  std::vector<std::string> Notes;
};

// The release is signed again with a new publication instant, later than now and than every
// instant the channel ever published: a client's rollback floor is the instant of the
// descriptor it installed, so only a later instant brings back the clients that installed the
// bad release. The latest record of that version that prune has not removed is used, and its
// objects are checked present before anything is written.
Result<RollbackSummary> Rollback(const RollbackOptions& o);

}  // namespace et
