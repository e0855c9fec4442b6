// Streams a file through the chunker in reading windows, so that a file of any size is cut with
// at most (max chunk + one window) bytes in memory. The cut points are those FindCut gives on
// the whole content: they do not depend on the window size.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/core/error.h"
#include "chunker.h"

namespace et {

// Fills `buf` with up to buf.size() bytes and returns the count; 0 means the end of the input.
using ReadFn = std::function<Result<size_t>(std::span<uint8_t> buf)>;
// Receives each chunk in order; the bytes are valid during the call only. An error stops.
using ChunkFn = std::function<Status(std::span<const uint8_t> chunk)>;

// Cuts everything `read` yields into chunks; an empty input gives no chunk. `window` is the
// size of each read (at least 1). Not thread-safe for one `read`; otherwise pure.
Status SplitStream(const ReadFn& read, size_t window, const ChunkerParams& p, const ChunkFn& chunk);

}  // namespace et
