// The launcher's entry point.
#include <iostream>
#include <string>
#include <vector>

#include "app/build_settings.h"
#include "app/config.h"
#include "app/fatal.h"
#include "release/channel.h"

// The test target embertide-launcher-badkey builds this file with an invalid key to exercise the
// fatal path of the real executable.
#ifdef EMBERTIDE_TEST_PUBLIC_KEY
static constexpr const char* kPublicKeyText = EMBERTIDE_TEST_PUBLIC_KEY;
#else
static constexpr const char* kPublicKeyText = et::build::kPublicKey;
#endif

int main(int argc, char** argv) {
  // Before anything touches the disk: a bad key leaves no log and no folders behind.
  auto key = et::ParsePublicKey(kPublicKeyText);
  if (!key) et::Fatal(key.error());

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  et::Config config = et::loadConfig(args, std::cerr);
  (void)config;

  // The window host takes over here later: it builds the controller from `config` and the key
  // and runs the window until it closes.
  return 0;
}
