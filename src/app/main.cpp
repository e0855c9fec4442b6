// The launcher's entry point.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/build_settings.h"
#include "app/config.h"
#include "app/fatal.h"
#include "app/headless.h"
#include "base/process.h"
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
  // "--headless" runs the controller without a window; it is not one of the launcher's flags.
  std::vector<std::string> flags = args;
  const bool headless = std::erase_if(flags, [](const std::string& a) { return a == "--headless" || a == "-headless"; }) > 0;

  et::Context root = et::Context::Background();
  if (headless) et::CancelOnInterrupt(root);
  et::Config config = et::loadConfig(flags, std::cerr);
  auto app = et::newApp(std::move(config), std::move(*key), et::ThisProgram(std::move(args)));

  if (headless) return et::RunHeadless(*app, root, std::cout);
  // The window host takes over here: it runs the window with the controller until it closes.
  return 0;
}
