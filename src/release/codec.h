// Chunk objects: Zstandard frames decoded by one process-wide decoder with an 8 MiB ceiling
// and as many simultaneous decodes as the process has logical processors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/core/error.h"
#include "release/manifest.h"

namespace et {

inline constexpr int64_t kMaxChunkSize = 8 * 1024 * 1024;

// Decodes a fetched chunk object and proves it is the chunk `c` asks for: exactly c.Size bytes
// whose digest is c.Hash. Errors: "morceau %s : %w" (the decoder's error) or
// "morceau %s : contenu altéré", with the first 12 characters of the hash. Safe from any
// thread; waits when every decoding context is busy.
Result<std::vector<uint8_t>> DecodeChunk(std::span<const uint8_t> data, const Chunk& c);
// The same into `out`, which keeps its capacity from call to call (a download worker decodes
// thousands of chunks through one buffer); the chunk's bytes are `out` afterwards. On an error
// `out` holds nothing of use.
Status DecodeChunkInto(std::span<const uint8_t> data, const Chunk& c, std::vector<uint8_t>& out);
// The same without the digest: only the decoding and the length are checked. For a caller that
// hashes the bytes anyway, as part of a larger whole whose digest it checks, and that finds and
// fetches again a wrong chunk when that check fails.
Status DecodeChunkSizedInto(std::span<const uint8_t> data, const Chunk& c, std::vector<uint8_t>& out);

}  // namespace et
