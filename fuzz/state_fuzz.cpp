// "state.json": read at every start and before every update, from a folder the player (or
// anything on the machine) may have edited. A state that decodes is written back the same way
// every time.
#include <cstdlib>
#include <string_view>

#include "patch/internal/state_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = et::patch::DecodeState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  std::string once = et::patch::EncodeState(*s);
  auto back = et::patch::DecodeState(once);
  if (!back || et::patch::EncodeState(*back) != once) std::abort();
  return 0;
}
