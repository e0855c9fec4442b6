// The reference side of the decoder targets: the library's own streaming decoder, run over a
// whole input and held to the chunk ceiling. Called from the fuzzing thread only.
#pragma once

#include <zstd.h>

#include <optional>
#include <span>
#include <vector>

#include "release/codec.h"

namespace et::fuzz {

// What `d` (set up by the caller: limits, prefix) decodes from `in`: every frame's content in
// order, or nullopt when a frame fails or is cut short, or the content passes the ceiling.
inline std::optional<std::vector<uint8_t>> StreamDecode(ZSTD_DCtx* d, std::span<const uint8_t> in) {
  static std::vector<uint8_t> out(kMaxChunkSize + 1);  // once: filling 8 MiB per run is slow
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  size_t r = 0;
  while (src.pos < src.size) {
    r = ZSTD_decompressStream(d, &dst, &src);
    if (ZSTD_isError(r) || (dst.pos == dst.size)) break;
    if (r != 0 && src.pos == src.size) break;  // a frame cut short
  }
  if (ZSTD_isError(r) || r != 0 || src.pos != src.size || dst.pos > static_cast<size_t>(kMaxChunkSize))
    return std::nullopt;
  return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<ptrdiff_t>(dst.pos));
}

}  // namespace et::fuzz
