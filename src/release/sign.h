// Ed25519 signing from a 32-byte seed (RFC 8032, pure): the publisher's side of the channel
// descriptor, also used by tests to sign their own descriptors. Safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace et {

// The 64-byte signature of `message` with the private key given by its seed.
Result<std::vector<uint8_t>> SignEd25519(std::span<const uint8_t> seed32, std::span<const uint8_t> message);
// The 32-byte public key that belongs to the seed.
Result<std::vector<uint8_t>> PublicKeyFromSeed(std::span<const uint8_t> seed32);

}  // namespace et
