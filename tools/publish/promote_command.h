// The "promote" command: makes the release current on one channel current on another, with a
// descriptor signed for the target channel that names the same manifest and launcher, so
// nothing is uploaded again.
// Called on one thread; holds the store's lock while it runs.
#pragma once

#include <string>

#include "base/core/error.h"
#include "release/channel.h"

namespace et {

struct PromoteOptions {
  std::string Store;
  std::string KeyFile;
  std::string From;
  std::string To;
  bool Force = false;
};

struct PromoteSummary {
  et::Channel Channel;               // as written on the target
  bool AlreadyCurrent = false;  // the target served that release already: nothing written
  std::vector<std::string> Notes;
};

// The descriptor keeps the source's publication instant, so that the release carries one
// instant on every channel. It is refused when that instant is not later than every release
// the target channel ever published (clients there would refuse it); with `force` it is
// published with a new instant later than all of them instead. Before anything is written the
// release's objects are checked present; the history records the promotion after the write.
Result<PromoteSummary> Promote(const PromoteOptions& o);

}  // namespace et
