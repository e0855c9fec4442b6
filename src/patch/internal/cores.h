// Work spread over the machine's cores for the update's local steps (hashing, assembly), where
// the disk and SHA-256 are the limit, not the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace et::patch {

// Calls job(i) once for every i below count, on the calling thread and up to three more (no more
// than the usable processors), taking indexes in increasing order; returns once every call has
// returned. Callable from any thread; `job` must be safe to run on several threads at once.
void forEachOnCores(size_t count, const std::function<void(size_t)>& job);

// The indexes 0 ... count - 1, largest sizeOf first (equal sizes in index order). Work handed
// out in this order keeps every core busy to the end: the last job taken is a small one, not a
// large file that leaves the other cores idle while one thread finishes it.
std::vector<size_t> largestFirst(size_t count, const std::function<int64_t(size_t)>& sizeOf);

}  // namespace et::patch
