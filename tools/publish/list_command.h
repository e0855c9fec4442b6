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
  std::string store;
  std::string pub_file;
};

struct KeptRelease {
  Channel descriptor;     // as last made current
  Instant current_since;  // when it last became current
  Instant current_until;  // when that ended; zero while it is current
  std::string event;      // how it became current
};

// What moving to the channel's current release costs: content bytes fetched (the manifest and
// every chunk not already in the earlier release) and chunks reused.
struct UpdateCost {
  std::string from;   // version of the earlier release; empty for a fresh install
  int64_t bytes = 0;  // stored bytes to download
  int64_t chunks = 0;  // distinct chunks of the current release
  int64_t reused = 0;  // of those, found in the earlier release
};

struct ChannelListing {
  std::string name;
  std::vector<KeptRelease> kept;  // newest first; the first is current
  std::vector<UpdateCost> costs;  // fresh install first, then from each earlier kept release
};

struct StoreListing {
  int64_t objects = 0;
  int64_t bytes = 0;
  int64_t unreferenced_objects = 0;  // named by no kept release (or leftovers)
  int64_t unreferenced_bytes = 0;
  std::vector<ChannelListing> channels;
  std::vector<std::string> notes;
};

Result<StoreListing> ListStore(const ListOptions& o);

// The listing for people, and one JSON object for scripts.
std::string FormatListing(const StoreListing& l);
std::string ListingJson(const StoreListing& l);

}  // namespace et
