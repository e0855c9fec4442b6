/*
 * Signs and verifies Ed25519 messages and derives public keys through libgcrypt, turning raw bytes
 * into S-expressions and copying the results back into plain vectors. Signing and derivation first
 * check the seed's length, then call gcrypt::Ready and build the same private-key expression;
 * verification builds the public key and the signature as expressions and answers with a bare
 * bool. Handles go into owning pointers as soon as they exist, apart from one MPI released by
 * hand, so the early returns leak nothing.
 */
#include "release/sign.h"

#include <algorithm>
#include <memory>

#include "release/ready_gcrypt.h"

namespace et {
namespace {

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

struct EcFree {
  void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};

// Each %b consumes two variadic arguments, an int length and then a pointer. The length must
// really be an int, since nothing converts it on the way through the argument list. Null means
// libgcrypt could not build the expression.
Sexp Build(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

// The message as pure Ed25519 data: no pre-hash, no context.
Sexp Data(std::span<const uint8_t> message) {
  return Build("(data (flags eddsa) (hash-algo sha512) (value %b))", static_cast<int>(message.size()),
               message.data());
}

Sexp PrivateKey(std::span<const uint8_t> seed) {
  return Build("(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", static_cast<int>(seed.size()), seed.data());
}

// A token's bytes (r or s), left-padded to 32 bytes.
bool TokenBytes(gcry_sexp_t sig, const char* name, uint8_t* out) {
  Sexp token(gcry_sexp_find_token(sig, name, 0));
  if (!token) return false;
  size_t len = 0;
  const char* data = gcry_sexp_nth_data(token.get(), 1, &len);
  // A value longer than 32 bytes would overrun the caller's half of the signature. A 31-byte value
  // puts one zero in out[0] and its data from out[1] on.
  if (!data || len > 32) return false;
  std::fill(out, out + 32 - len, 0);
  std::copy(data, data + len, out + 32 - len);
  return true;
}

// S must be below the group order L (little-endian), or one signature would have a second form.
bool CanonicalS(std::span<const uint8_t> s) {
  static constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Index 31 is the most significant byte, so the first difference found decides. An s[31] of 0x0f
  // gives true at once and 0x11 gives false; S equal to L falls out of the loop and is refused.
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kL[i]) return s[i] < kL[i];
  }
  return false;
}

Status CheckSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) return Fail(Error::New("clé privée invalide (graine Ed25519 de 32 octets attendue)"));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> SignEd25519(std::span<const uint8_t> seed32, std::span<const uint8_t> message) {
  if (auto s = CheckSeed(seed32); !s) return Fail(s.error());
  gcrypt::Ready();
  Sexp key = PrivateKey(seed32);
  Sexp data = Data(message);
  gcry_sexp_t raw = nullptr;
  if (!key || !data || gcry_pk_sign(&raw, data.get(), key.get()) != 0)
    return Fail(Error::New("signature Ed25519 impossible"));
  Sexp sig(raw);
  std::vector<uint8_t> out(64);
  if (!TokenBytes(sig.get(), "r", out.data()) || !TokenBytes(sig.get(), "s", out.data() + 32))
    return Fail(Error::New("signature Ed25519 impossible"));
  return out;
}

Result<std::vector<uint8_t>> PublicKeyFromSeed(std::span<const uint8_t> seed32) {
  if (auto s = CheckSeed(seed32); !s) return Fail(s.error());
  gcrypt::Ready();
  Sexp key = PrivateKey(seed32);
  gcry_ctx_t raw = nullptr;
  if (!key || gcry_mpi_ec_new(&raw, key.get(), nullptr) != 0)
    return Fail(Error::New("clé privée Ed25519 refusée par libgcrypt"));
  std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, EcFree> ec(raw);
  // "q@eddsa": the public point derived from d, in its 32-byte Ed25519 encoding.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ec.get(), 1);
  unsigned int bits = 0;
  const void* bytes = q ? gcry_mpi_get_opaque(q, &bits) : nullptr;
  std::vector<uint8_t> pub;
  // The length is in bits, so 256 stands for 32 bytes. The pointer leads into q's own storage, so
  // the copy has to happen before q is released.
  if (bytes && bits == 256) pub.assign(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + 32);
  gcry_mpi_release(q);
  if (pub.size() != 32) return Fail(Error::New("clé publique Ed25519 impossible à dériver"));
  return pub;
}

bool VerifyEd25519(std::span<const uint8_t> key32, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  // The sizes are tested first because subspan(32), CanonicalS and the fixed lengths of 32 below
  // read that many bytes without checking.
  if (key32.size() != 32 || sig.size() != 64 || !CanonicalS(sig.subspan(32))) return false;
  gcrypt::Ready();
  Sexp key = Build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, key32.data());
  Sexp value = Build("(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
  Sexp data = Data(message);
  return key && value && data && gcry_pk_verify(value.get(), data.get(), key.get()) == 0;
}

Status SecretRandom(std::span<uint8_t> out) {
  gcrypt::Ready();
  // gcry_randomize returns nothing, so the Status here is always success.
  gcry_randomize(out.data(), out.size(), GCRY_VERY_STRONG_RANDOM);
  return {};
}

void WipeSecret(void* data, size_t size) {
  // Volatile stores: the compiler may not drop them as dead.
  auto* p = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace et
