/*
 * Signs, verifies and derives Ed25519 keys through libcrypto's EVP interface, and supplies random
 * bytes and memory wiping. Signing and derivation both go through PrivateKey, which checks the
 * seed's length and loads it into an EVP_PKEY; verification loads the raw public key directly.
 * Failing paths clear the thread's error queue, so that old entries are not taken for the cause of
 * a later libcrypto failure.
 */
#include "release/sign.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace et {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> PrivateKey(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Fail(Error::New("clé privée invalide (graine Ed25519 de 32 octets attendue)"));
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) {
    ERR_clear_error();
    return Fail(Error::New("clé privée Ed25519 refusée par libcrypto"));
  }
  return k;
}

}  // namespace

Result<std::vector<uint8_t>> SignEd25519(std::span<const uint8_t> seed32, std::span<const uint8_t> message) {
  auto key = PrivateKey(seed32);
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // Ed25519 does its own hashing, so the digest is null and the whole message goes through the
  // one-shot call. len carries the buffer's capacity in and the number of bytes written out.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64) {
    ERR_clear_error();
    return Fail(Error::New("signature Ed25519 impossible"));
  }
  return sig;
}

Result<std::vector<uint8_t>> PublicKeyFromSeed(std::span<const uint8_t> seed32) {
  auto key = PrivateKey(seed32);
  if (!key) return Fail(key.error());
  std::vector<uint8_t> pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &len) != 1 || len != 32) {
    ERR_clear_error();
    return Fail(Error::New("clé publique Ed25519 impossible à dériver"));
  }
  return pub;
}

// libcrypto refuses non-canonical S itself.
bool VerifyEd25519(std::span<const uint8_t> key32, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pk(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key32.data(), key32.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A key of the wrong length gives a null pk, and the chain stops before using it.
  bool ok = pk && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  // A failed verification leaves entries in this thread's libcrypto error queue.
  if (!ok) ERR_clear_error();
  return ok;
}

Status SecretRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    ERR_clear_error();
    return Fail(Error::New("no random bytes for a new key"));
  }
  return {};
}

// A plain memset could be dropped by the compiler when the memory is not read again.
void WipeSecret(void* data, size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace et
