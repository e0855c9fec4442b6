#include "release/hash.h"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace et {
namespace {

// Fetching the method once spares a provider lookup on every hash.
const EVP_MD* Sha256() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) std::abort();  // libcrypto without SHA-256: nothing can be checked
    return m;
  }();
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

EVP_MD_CTX* NewCtx() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) std::abort();
  return c;
}

void Init(EVP_MD_CTX* c) {
  if (EVP_DigestInit_ex2(c, Sha256(), nullptr) != 1) std::abort();
}

Digest Final(EVP_MD_CTX* c) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c, digest, &n) != 1 || n != Digest::kSize) std::abort();
  return Digest(std::span<const uint8_t, Digest::kSize>(digest, Digest::kSize));
}

}  // namespace

Digest DigestOf(std::span<const uint8_t> data) {
  // One context per thread, reused: Sum runs for every chunk and file region.
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(NewCtx());
  Init(ctx.get());
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) std::abort();
  return Final(ctx.get());
}

Hasher::Hasher() : ctx_(NewCtx()) { Init(static_cast<EVP_MD_CTX*>(ctx_)); }

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}

Digest Hasher::FinishDigest() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  Digest out = Final(c);
  Init(c);
  return out;
}

}  // namespace et
