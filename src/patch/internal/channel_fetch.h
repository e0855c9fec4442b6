// The channel descriptor as the store's hosts serve it. With one host, its answer. With several,
// every host is asked at once and the newest descriptor that verifies for this channel wins: a
// host still serving an older one (a mirror that lags, a cache that kept it) counts as failing
// and is tried after the others for the objects, and a host that serves nothing usable is
// passed over. The client's rollback floor applies to the winner afterwards (Updater), so an
// older descriptor is never taken where a newer one was seen. Once one host has given a good
// descriptor the others get a few more seconds, so a host that stalls does not hold the start.
//
// Threads: called on the fetching thread; the other hosts are asked on threads of its own,
// all joined before it returns.
#pragma once

#include <string>

#include "base/core/context.h"
#include "base/core/error.h"
#include "release/channel.h"
#include "patch/updater.h"

namespace et::patch {

struct FetchedChannel {
  Bytes Body;       // the winner's bytes, as served
  et::Channel Channel;  // decoded; also given with the other-channel error
  Error Err;        // when no host served a descriptor of this channel that verifies
};

// `key` is the channel's key with its cache-defeating query.
FetchedChannel fetchChannel(const Updater& u, const Context& ctx, const std::string& key);

}  // namespace et::patch
