// The release's delta index, fetched on a thread of its own from the moment the manifest's hash
// is known, so that its round trips overlap the manifest's download and the check instead of
// coming after them. The packed form is asked first, then the plain document; whatever comes
// is read under Limits.DeltaIndexBytes, packed or not. A failure is the planner's to log: deltas
// are a saving, never a need.
//
// Threads: construction, take() and destruction on the update's thread; the fetching runs on
// the object's own thread, which the destructor cancels and joins.
#pragma once

#include <thread>

#include "base/core/context.h"
#include "base/core/error.h"
#include "release/delta_index.h"
#include "patch/updater.h"

namespace et::patch {

class IndexFetch {
 public:
  IndexFetch(const Updater& u, const Context& ctx, const Digest& manifest);
  ~IndexFetch();
  IndexFetch(const IndexFetch&) = delete;
  IndexFetch& operator=(const IndexFetch&) = delete;

  // Waits for the fetch and hands over its result (once).
  Result<DeltaIndex> take();

 private:
  Context ctx_;
  Result<DeltaIndex> result_;
  std::jthread thread_;
};

// The index of `manifest` from the store, packed form first; fails with the plain form's error
// when neither reads.
Result<DeltaIndex> fetchDeltaIndex(const Updater& u, const Context& ctx, const Digest& manifest);

}  // namespace et::patch
