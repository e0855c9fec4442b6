/*
 * Computes SHA-256 with libgcrypt: in one call for data held whole, or through a digest handle
 * that Hasher owns for data arriving in pieces. Both ways run gcrypt::Ready before any other
 * library call, and a handle that cannot be opened or read ends the process.
 */
#include "release/hash.h"

#include <cstdlib>

#include "release/ready_gcrypt.h"

namespace et {
namespace {

gcry_md_hd_t Open() {
  gcrypt::Ready();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0 || !h) std::abort();
  return h;
}

Digest Read(gcry_md_hd_t h) {
  const unsigned char* d = gcry_md_read(h, GCRY_MD_SHA256);
  if (!d) std::abort();
  return Digest(std::span<const uint8_t, Digest::kSize>(d, Digest::kSize));
}

}  // namespace

Digest DigestOf(std::span<const uint8_t> data) {
  gcrypt::Ready();
  uint8_t out[Digest::kSize];
  gcry_md_hash_buffer(GCRY_MD_SHA256, out, data.data(), data.size());
  return Digest(std::span<const uint8_t, Digest::kSize>(out, Digest::kSize));
}

Hasher::Hasher() : ctx_(Open()) {}

Hasher::~Hasher() { gcry_md_close(static_cast<gcry_md_hd_t>(ctx_)); }

void Hasher::Update(std::span<const uint8_t> data) {
  gcry_md_write(static_cast<gcry_md_hd_t>(ctx_), data.data(), data.size());
}

Digest Hasher::FinishDigest() {
  auto h = static_cast<gcry_md_hd_t>(ctx_);
  // The library's result lies in the handle's own memory, so it is copied into a Digest before the
  // reset.
  Digest out = Read(h);
  gcry_md_reset(h);
  return out;
}

}  // namespace et
