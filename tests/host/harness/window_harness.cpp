// The desktop host with a stand-in controller, for the window tests (tests/e2e/test_window.py):
// every behaviour of the host can be driven without the patch engine.
//
// The page is tests/host/harness/page, or the launcher's own with EMBERTIDE_HARNESS_PAGE=launcher.
// Bound methods: View (a record with a call counter), Echo (its arguments back), Fail (rejects),
// Burst (emits "tick" 1..n from a background thread and returns), Slow (returns after 1.5 s and
// writes "slow call ended"), Minimise, Quit.
// The start-up hook emits "tick" 1..20 at once, before the page can be ready, and writes
// "startup" on standard output; the shutdown hook writes "shutdown"; a second launch writes
// "second-launch <JSON>" and brings the window back (un-minimise, then show).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/encoding/json.h"
#include "host/desktop_host.h"
#include "host/embedded_files.h"
#include "host/page_files.h"
#include "host/single_instance.h"

namespace et {
extern const std::span<const EmbeddedFile> kHarnessPage;
}

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace et::host;
  auto host = NewDesktopHost();
  auto page = EmbeddedPage();
  if (!page) {
    Say("no page");
    return 1;
  }
  const char* which = std::getenv("EMBERTIDE_HARNESS_PAGE");
  if (!which || std::string(which) != "launcher") {
    page->clear();
    for (const et::EmbeddedFile& f : et::kHarnessPage) page->push_back(PageFile{f.Path, f.Data});
  }
  std::atomic<int> views{0};
  // The host is known before it runs; operations made before Run do nothing.
  const auto* ctx = new HostContext{et::Context::Background(), host.get()};

  Settings s;
  s.Title = "EmberTide";
  s.Width = 960;
  s.Height = 600;
  s.Background = {14, 19, 29, 255};
  s.Page = *page;
  s.SingleInstanceId = "embertide-launcher";
  auto tick = [ctx](int from, int to) {
    for (int i = from; i <= to; ++i) Emit(*ctx, "tick", {std::to_string(i), "\"t\""});
  };
  s.Bindings = {
      {"View", [&](std::string_view) -> et::Result<std::string> {
         return "{\"phase\":\"ready\",\"calls\":" + std::to_string(++views) + "}";
       }},
      {"Echo", [](std::string_view args) -> et::Result<std::string> { return std::string(args); }},
      {"Fail", [](std::string_view) -> et::Result<std::string> { return et::Fail(et::Error::New("refused")); }},
      {"Burst", [&](std::string_view args) -> et::Result<std::string> {
         int n = std::stoi(std::string(args.substr(1)));
         std::thread([tick, n] { tick(1, n); }).join();
         return std::string("null");
       }},
      {"Slow", [](std::string_view) -> et::Result<std::string> {
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         Say("slow call ended");
         return std::string("null");
       }},
      {"Minimise", [ctx](std::string_view) -> et::Result<std::string> {
         Minimise(*ctx);
         return std::string("null");
       }},
      {"Quit", [ctx](std::string_view) -> et::Result<std::string> {
         Quit(*ctx);
         return std::string("null");
       }},
  };
  s.OnStartup = [tick](const HostContext&) {
    tick(1, 20);
    Say("startup");
  };
  s.OnShutdown = [](const HostContext&) { Say("shutdown"); };
  s.OnSecondLaunch = [ctx](const SecondLaunch& launch) {
    Say("second-launch " + SingleInstance::Encode(launch));
    Unminimise(*ctx);
    Show(*ctx);
  };
  auto status = host->Run(std::move(s));
  if (!status) {
    Say("error " + status.error().message());
    return 1;
  }
  return 0;
}
