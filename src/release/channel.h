// The signed channel descriptor: the root of trust. A stored descriptor is an envelope holding
// the descriptor's JSON bytes and an Ed25519 signature over exactly those bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/core/instant.h"

namespace et {

using Bytes = std::vector<uint8_t>;

struct Blob {
  std::string SHA256;
  int64_t Size = 0;
};

// Its blob members stand at the launcher object's own level: "version", "sha256", "size".
struct Launcher {
  std::string Version;
  et::Blob Blob;
};

struct Channel {
  std::string Channel;
  std::string Version;
  std::string Build;
  Instant Published;
  Blob Manifest;
  bool HasLauncher = false;  // "launcher" absent or null means none
  et::Launcher Launcher;
  std::string AccountURL;
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string Notes;
};

// The stored form: {"payload": Base64, "signature": Base64}.
struct Envelope {
  Bytes Payload;
  Bytes Signature;
};

extern const Error ErrBadSignature;  // "signature du canal invalide"

// Verifies and decodes a stored descriptor with a 32-byte Ed25519 public key. The payload is
// parsed only after its signature verifies. On any failure an empty Channel comes back with
// the error. Pure: safe from any thread.
Result<Channel> OpenChannel(std::span<const uint8_t> data, std::span<const uint8_t> publicKey);

// Decodes the Base64 text of the public key (surrounding white space trimmed) to 32 bytes.
Result<Bytes> ParsePublicKey(std::string_view text);

std::string ChannelKey(std::string_view name);     // "channels/" + name + ".json"
std::string LauncherKey(std::string_view hash);    // "launcher/" + hash + ".exe"

// The publisher's side. EncodeChannel writes the descriptor's JSON payload (empty optional
// members left out); the payload is signed as these exact bytes. EncodeEnvelope writes the
// stored form around a payload and its signature.
std::string EncodeChannel(const Channel& c);
std::string EncodeEnvelope(std::span<const uint8_t> payload, std::span<const uint8_t> signature);

}  // namespace et
