#include "support/fake_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace et::host {
namespace {

// The controller's tests rely on the fake keeping the real host's order: start-up on a thread of
// its own, shutdown on the caller's thread once Quit was asked for.
TEST(FakeHost, RunsStartupAwayFromTheCallerAndShutdownAfterQuit) {
  FakeHost host;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> startup_elsewhere = false, shutdown_here = false;
  Settings s;
  s.Bindings.push_back({"Ping", [](std::string_view args) -> Result<std::string> { return std::string(args); }});
  s.OnStartup = [&](const HostContext& hc) {
    startup_elsewhere = std::this_thread::get_id() != caller;
    Emit(hc, "view", {"{}"});
    Quit(hc);
  };
  s.OnShutdown = [&](const HostContext&) { shutdown_here = std::this_thread::get_id() == caller; };
  ASSERT_TRUE(host.Run(std::move(s)));
  EXPECT_TRUE(startup_elsewhere);
  EXPECT_TRUE(shutdown_here);
  ASSERT_EQ(host.ops().size(), 2u);
  EXPECT_EQ(host.ops()[0].Kind, "emit");
  EXPECT_EQ(host.ops()[1].Kind, "quit");
  EXPECT_EQ(host.Call("Ping", "[1]").value(), "[1]");
  EXPECT_FALSE(host.Call("Missing"));
}

}  // namespace
}  // namespace et::host
