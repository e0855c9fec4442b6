// Hash text: SHA-256 written as 64 lowercase hexadecimal digits, the name and check of every
// piece of content. Sum keeps no state and is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace et {

std::string Sum(std::span<const uint8_t> data);
inline std::string Sum(std::string_view data) {
  return Sum(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Incremental SHA-256 for streaming a file through a buffer.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  // The hash text of everything given so far; the hasher is then reset.
  std::string Finish();

 private:
  void* ctx_;
};

}  // namespace et
