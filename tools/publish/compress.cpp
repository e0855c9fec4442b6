/*
 * Wraps one reusable zstd context, which the constructor creates and the destructor frees; each
 * Compress call sets it up anew and returns a complete frame.
 */
#include "compress.h"

#include <zstd.h>

namespace et {

Compressor::Compressor(int level) : cctx_(ZSTD_createCCtx()), level_(level) {}

Compressor::~Compressor() { ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_)); }

Result<std::vector<uint8_t>> Compressor::Compress(std::span<const uint8_t> data) {
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_);
  // The constructor cannot return an error, so a failed allocation surfaces here.
  if (!cctx) return Fail(Error::New("zstd: out of memory"));
  // Clears whatever an earlier call left, including one that failed halfway.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, level_}, std::pair{ZSTD_c_checksumFlag, 1},
                              std::pair{ZSTD_c_contentSizeFlag, 1}}) {
    size_t r = ZSTD_CCtx_setParameter(cctx, param, value);
    if (ZSTD_isError(r)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(r)));
  }
  // With this worst-case size the output cannot run out of room; resize then trims it.
  std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
  size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(n)) return Fail(Errorf("zstd: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace et
