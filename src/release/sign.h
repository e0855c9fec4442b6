// Ed25519 (RFC 8032, pure: no pre-hash, no context): signing from a 32-byte seed on the
// publisher's side (tests sign their own descriptors with it too), verification on the
// player's, and the random source and wiping that private keys need. The one place that talks
// to the crypto library (libcrypto on Linux, libgcrypt on Windows). Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/core/error.h"

namespace et {

// The 64-byte signature of `message` with the private key given by its seed.
Result<std::vector<uint8_t>> SignEd25519(std::span<const uint8_t> seed32, std::span<const uint8_t> message);
// The 32-byte public key that belongs to the seed.
Result<std::vector<uint8_t>> PublicKeyFromSeed(std::span<const uint8_t> seed32);
// Whether `sig` is a valid signature of `message` by the 32-byte public key; false for a key or
// signature of the wrong size, and for a non-canonical S (a second form of the same signature).
bool VerifyEd25519(std::span<const uint8_t> key32, std::span<const uint8_t> message, std::span<const uint8_t> sig);

// Fills `out` from the cryptographic random source, for a new private key.
Status SecretRandom(std::span<uint8_t> out);
// Overwrites a secret in memory so that the write cannot be optimised away.
void WipeSecret(void* data, size_t size);

}  // namespace et
