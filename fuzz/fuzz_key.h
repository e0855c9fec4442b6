// The signing key of the fuzz targets: a fixed Ed25519 seed, so a target can sign whatever the
// fuzzer hands it and reach the code that only runs behind a valid signature.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "release/channel.h"
#include "release/sign.h"

namespace et::fuzz {

inline const Bytes& Seed() {
  static const Bytes seed = [] {
    Bytes s(32);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(11 * i + 5);
    return s;
  }();
  return seed;
}

inline const Bytes& PublicKey() {
  static const Bytes key = PublicKeyFromSeed(Seed()).value();
  return key;
}

// The stored form of `payload`, signed with the fuzz key.
inline std::string SignedEnvelope(std::span<const uint8_t> payload) {
  return EncodeEnvelope(payload, SignEd25519(Seed(), payload).value());
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace et::fuzz
