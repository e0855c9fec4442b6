// The launcher's entry point.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/config.h"
#include "app/fatal.h"
#include "app/headless.h"
#include "base/files/paths.h"
#include "base/os/process.h"
#include "base/os/system.h"
#include "host/desktop_host.h"
#include "host/page_files.h"
#include "release/channel.h"
#include "settings/build_settings.h"

// The test target embertide-launcher-badkey builds this file with an invalid key to exercise the
// fatal path of the real executable.
#ifdef EMBERTIDE_TEST_PUBLIC_KEY
static constexpr const char* kPublicKeyText = EMBERTIDE_TEST_PUBLIC_KEY;
#else
static constexpr const char* kPublicKeyText = et::build::kPublicKey;
#endif

int main(int argc, char** argv) {
  et::LimitAllocatorArenas();
  // Before anything touches the disk: a bad key leaves no log and no folders behind.
  auto key = et::ParsePublicKey(kPublicKeyText);
  if (!key) et::Fatal(key.error());

  std::vector<std::string> args = et::ProgramArguments(argc, argv);
  // "--headless" runs the controller without a window; it is not one of the launcher's flags.
  std::vector<std::string> flags = args;
  const bool headless = std::erase_if(flags, [](const std::string& a) { return a == "--headless" || a == "-headless"; }) > 0;

  et::Context root = et::Context::Background();
  if (headless) et::CancelOnInterrupt(root);
  et::Config config = et::loadConfig(flags, std::cerr);
  const std::string webData = et::JoinPath(config.Base, "WebView2");
  auto app = et::newApp(std::move(config), std::move(*key), et::ThisProgram(std::move(args)));

  if (headless) return et::RunHeadless(*app, root, std::cout);

  auto page = et::host::EmbeddedPage();
  if (!page) et::Fatal(page.error());
  et::host::Settings settings;
  settings.Title = "EmberTide";
  settings.Width = 960;
  settings.Height = 600;
  settings.Resizable = false;
  settings.Frameless = true;
  settings.Background = {14, 19, 29, 255};  // the page's background, painted before it draws
  settings.Page = std::move(*page);
  settings.Bindings = app->Bindings();
  settings.OnStartup = [&app](const et::host::HostContext& hc) { app->startup(hc); };
  settings.OnShutdown = [&app](const et::host::HostContext& hc) { app->shutdown(hc); };
  settings.SingleInstanceId = "embertide-launcher";
  settings.WebDataFolder = webData;
  settings.OnSecondLaunch = [&app](const et::host::SecondLaunch& launch) { app->focus(launch); };

  auto host = et::host::NewDesktopHost();
  auto ran = host->Run(std::move(settings));
  // Run has waited for the page calls, and the shutdown hook has cancelled the refresh. The
  // controller's own tasks may still reach the host: they end here, while it exists.
  app->stop();
  if (!ran) et::Fatal(ran.error());
  return 0;
}
