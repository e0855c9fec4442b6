// The "prune" command: removes from a store every object that no kept release needs. Kept, on
// each channel: the current release, the keep-1 releases current before it, and every release
// that was current within the grace period, so that a player whose update started before a
// change of release still finds every chunk of the release it is installing.
// Called on one thread; holds the store's lock while it runs. `removed` runs on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "history.h"
#include "store_objects.h"

namespace et {

struct PruneOptions {
  std::string Store;
  std::string PubFile;
  int Keep = 0;  // at least 1
  int64_t GraceNs = int64_t{2} * 24 * 3600 * 1'000'000'000;
  bool DryRun = false;
};

struct PruneSummary {
  std::map<std::string, std::vector<std::string>> Kept;     // channel -> versions, current first
  std::map<std::string, std::vector<std::string>> Dropped;  // channel -> versions no longer kept
  int64_t Objects = 0;                                      // in the store before
  int64_t Bytes = 0;
  int64_t Removed = 0;  // objects removed (or that would be)
  int64_t Freed = 0;    // their bytes
  std::vector<std::string> Notes;
};

// "0s", "90m", "36h", "7d": a count and one unit; nullopt for anything else.
std::optional<int64_t> ParseDuration(std::string_view text);

// For each channel, the indices of its records whose releases are kept (see the header's text).
// Records already pruned are never kept. Pure.
std::map<std::string, std::vector<size_t>> ChooseKept(const History& h, int keep, int64_t grace_ns, Instant now);

// Under the store's lock: chooses what is kept, reads every kept release's manifest (any that
// cannot be read stops the prune before anything is removed), records the dropped releases in
// the history, then removes every object of the object folders that no kept release
// references, calling `removed` with each (before its removal, and for each that a dry run
// would remove). A channel whose current descriptor appeared without a history within the
// grace period stops the prune: the release it replaced is unknown and may still be in use.
Result<PruneSummary> Prune(const PruneOptions& o, const Context& ctx, const std::function<void(const StoreObject&)>& removed);

}  // namespace et
