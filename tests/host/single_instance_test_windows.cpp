// The single-instance lock on Windows: named mutex and pipe. Each test uses an identifier of its
// own, so that shards running side by side never meet.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/os/windows/wide.h"
#include "host/single_instance.h"

namespace et::host {
namespace {

using Outcome = SingleInstance::Outcome;

std::string UniqueId(const char* test) { return std::string("embertide-test-") + test + "-" + std::to_string(::GetCurrentProcessId()); }

// Records hand-overs; WaitFor returns once `n` have arrived (or after 10 s).
struct Inbox {
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<SecondLaunch> Got;
  SingleInstance::Handler handler() {
    return [this](const SecondLaunch& l) {
      std::lock_guard lock(Mu);
      Got.push_back(l);
      Cv.notify_all();
    };
  }
  std::vector<SecondLaunch> WaitFor(size_t n) {
    std::unique_lock lock(Mu);
    Cv.wait_for(lock, std::chrono::seconds(10), [&] { return Got.size() >= n; });
    return Got;
  }
};

// A client of the pipe that connects within a second and then writes only `text` (maybe
// nothing) and waits.
struct RawClient {
  HANDLE H = INVALID_HANDLE_VALUE;
  RawClient(const std::string& id, const std::string& text) {
    std::wstring name = WidenUtf8(SingleInstance::Endpoint(id));
    for (int i = 0; i < 10 && H == INVALID_HANDLE_VALUE; ++i) {
      H = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (H == INVALID_HANDLE_VALUE) ::WaitNamedPipeW(name.c_str(), 100);
    }
    DWORD n = 0;
    if (H != INVALID_HANDLE_VALUE && !text.empty()) ::WriteFile(H, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  }
  ~RawClient() {
    if (H != INVALID_HANDLE_VALUE) ::CloseHandle(H);
  }
};

TEST(WindowsSingleInstance, ASecondClaimHandsItsArgumentsAndFolderToTheFirst) {
  const std::string id = UniqueId("handover");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Claim(id, {}, inbox.handler()), Outcome::First);
  SecondLaunch launch{{"--channel", "beta", "a \"quoted\" word\\", "ünï 名前"}, "C:/Games/Ember Tide"};
  SingleInstance second;
  EXPECT_EQ(second.Claim(id, launch, nullptr), Outcome::HandedOver);
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Args, launch.Args);
  EXPECT_EQ(got[0].WorkingDir, launch.WorkingDir);
}

TEST(WindowsSingleInstance, ManyLaunchesAtOnceAllArrive) {
  const std::string id = UniqueId("many");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Claim(id, {}, inbox.handler()), Outcome::First);
  constexpr int kLaunches = 12;
  std::vector<Outcome> outcomes(kLaunches);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLaunches; ++i)
    threads.emplace_back([&, i] { outcomes[i] = SingleInstance().Claim(id, {{std::to_string(i)}, "."}, nullptr); });
  for (auto& t : threads) t.join();
  for (Outcome o : outcomes) EXPECT_EQ(o, Outcome::HandedOver);
  EXPECT_EQ(inbox.WaitFor(kLaunches).size(), static_cast<size_t>(kLaunches));
}

// More stalled clients than listening instances, each holding its connection for longer than
// a launch waits: served one after another, the later clients and the real launch would find no
// one answering within a second.
TEST(WindowsSingleInstance, StalledClientsDelayNoOtherLaunch) {
  const std::string id = UniqueId("stalled");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Claim(id, {}, inbox.handler()), Outcome::First);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 6; ++i) stalled.push_back(std::make_unique<RawClient>(id, ""));
  for (auto& c : stalled) ASSERT_NE(c->H, INVALID_HANDLE_VALUE);
  SecondLaunch launch{{"--dir", "x"}, "."};
  EXPECT_EQ(SingleInstance().Claim(id, launch, nullptr), Outcome::HandedOver);
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Args, launch.Args);
}

TEST(WindowsSingleInstance, AHandOverPastTheLimitIsRefusedAndTheNextStillArrives) {
  const std::string id = UniqueId("limit");
  Inbox inbox;
  SingleInstance first(SingleInstance::Options{.MaxHandOver = 256});
  ASSERT_EQ(first.Claim(id, {}, inbox.handler()), Outcome::First);
  // Never answered: the launch gives up after its patience and runs on its own.
  EXPECT_EQ(SingleInstance().Claim(id, {{std::string(1000, 'x')}, "."}, nullptr), Outcome::Alone);
  EXPECT_EQ(SingleInstance().Claim(id, {{"small"}, "."}, nullptr), Outcome::HandedOver);
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Args, std::vector<std::string>{"small"});
}

// A hand-over longer than one read of the pipe arrives whole.
TEST(WindowsSingleInstance, ALongHandOverArrivesWhole) {
  const std::string id = UniqueId("long");
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Claim(id, {}, inbox.handler()), Outcome::First);
  SecondLaunch launch{{std::string(10000, 'x'), "é"}, "."};
  EXPECT_EQ(SingleInstance().Claim(id, launch, nullptr), Outcome::HandedOver);
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Args, launch.Args);
}

TEST(WindowsSingleInstance, AfterReleaseTheNextClaimIsFirstAndReceivesLaunches) {
  const std::string id = UniqueId("release");
  Inbox old_inbox, new_inbox;
  SingleInstance quitting;
  ASSERT_EQ(quitting.Claim(id, {}, old_inbox.handler()), Outcome::First);
  quitting.Release();
  SingleInstance restarted;
  ASSERT_EQ(restarted.Claim(id, {}, new_inbox.handler()), Outcome::First);
  EXPECT_EQ(SingleInstance().Claim(id, {{"later"}, "."}, nullptr), Outcome::HandedOver);
  EXPECT_EQ(new_inbox.WaitFor(1).size(), 1u);
  EXPECT_TRUE(old_inbox.Got.empty());
}

// Another process made the pipe's name first (Windows answers "access denied" there, Wine
// "pipe busy"): the holder of the mutex stays the one instance, and a later launch never hands
// its arguments to the squatter but runs on its own.
TEST(WindowsSingleInstance, APipeNameTakenFirstIsNotOurs) {
  const std::string id = UniqueId("squatted");
  std::wstring name = WidenUtf8(SingleInstance::Endpoint(id));
  HANDLE squatter = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  Inbox inbox;
  SingleInstance first;
  EXPECT_EQ(first.Claim(id, {}, inbox.handler()), Outcome::First);
  EXPECT_EQ(SingleInstance().Claim(id, {{"lost?"}, "."}, nullptr), Outcome::Alone);
  ::CloseHandle(squatter);
  EXPECT_TRUE(inbox.Got.empty());
}

}  // namespace
}  // namespace et::host
