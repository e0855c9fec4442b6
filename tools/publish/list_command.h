// The "list" command: what a store serves and keeps, and what its current releases cost the
// players: for each channel the current release, the releases kept, the bytes an update takes
// from each of them and a fresh install; for the store its size and what no kept release needs.
// Reads only: it takes no lock and never writes, so it may run beside any other command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/instant.h"
#include "release/channel.h"

namespace et {

struct ListOptions {
  std::string Store;
  std::string PubFile;
};

struct KeptRelease {
  Channel Descriptor;     // as last made current
  Instant CurrentSince;  // when it last became current
  Instant CurrentUntil;  // when that ended; zero while it is current
  std::string Event;      // how it became current
};

// What moving to the channel's current release costs: content bytes fetched (the manifest and
// every chunk not already in the earlier release) and chunks reused.
struct UpdateCost {
  std::string From;   // version of the earlier release; empty for a fresh install
  int64_t Bytes = 0;  // stored bytes to download
  int64_t Chunks = 0;  // distinct chunks of the current release
  int64_t Reused = 0;  // of those, found in the earlier release
};

struct ChannelListing {
  std::string Name;
  std::vector<KeptRelease> Kept;  // newest first; the first is current
  std::vector<UpdateCost> Costs;  // fresh install first, then from each earlier kept release
};

struct StoreListing {
  int64_t Objects = 0;
  int64_t Bytes = 0;
  int64_t UnreferencedObjects = 0;  // named by no kept release (or leftovers)
  int64_t UnreferencedBytes = 0;
  std::vector<ChannelListing> Channels;
  std::vector<std::string> Notes;
};

Result<StoreListing> ListStore(const ListOptions& o);

// The listing for people, and one JSON object for scripts.
std::string FormatListing(const StoreListing& l);
std::string ListingJson(const StoreListing& l);

}  // namespace et
