// Zstandard compression of chunk objects: one frame with the content size and a content
// checksum, so that the launcher's decoder proves each object whole. One Compressor per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/core/error.h"

namespace et {

class Compressor {
 public:
  // Levels 1 to 22; the same level and input always give the same bytes.
  explicit Compressor(int level);
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  Result<std::vector<uint8_t>> Compress(std::span<const uint8_t> data);

  inline static constexpr int kMinLevel = 1;
  inline static constexpr int kMaxLevel = 22;

 private:
  void* cctx_;
  int level_;
};

}  // namespace et
