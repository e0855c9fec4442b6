// Hash text: SHA-256 written as 64 lowercase hexadecimal digits, the name and check of every
// piece of content. Sum keeps no state and is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "release/digest.h"

namespace et {

Digest DigestOf(std::span<const uint8_t> data);
inline Digest DigestOf(std::string_view data) {
  return DigestOf(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
// The same as hash text.
inline std::string Sum(std::span<const uint8_t> data) { return DigestOf(data).Hex(); }
inline std::string Sum(std::string_view data) { return DigestOf(data).Hex(); }

// Incremental SHA-256 for streaming a file through a buffer.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  // The hash text of everything given so far; the hasher is then reset.
  std::string Finish() { return FinishDigest().Hex(); }
  Digest FinishDigest();

 private:
  void* ctx_;
};

}  // namespace et
