/*
 * Checks that the first claim of an id listens on a Unix socket and that later claims of the same
 * id pass it their arguments and working folder. The fixture supplies a private runtime folder,
 * where the socket lies. Both sides live in one process here, so a claim has to exclude another
 * SingleInstance object, not just another process. Most tests claim with an Inbox handler, claim
 * again, then wait on the Inbox for what came through.
 */
#include "host/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace et::host {
namespace {

using Outcome = SingleInstance::Outcome;
constexpr const char* kId = "embertide-launcher";

// Points XDG_RUNTIME_DIR at a private folder for the test, and back afterwards.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because setenv below may invalidate the pointer getenv returned. It stays empty when
    // the variable was unset, which tells TearDown to unset it again.
    if (old) saved_ = old;
    ::chmod(dir_.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Records hand-overs; Wait returns the next one.
  struct Inbox {
    std::mutex Mu;
    std::condition_variable Cv;
    std::optional<SecondLaunch> Got;
    // The handler holds a pointer to this Inbox, so an Inbox is declared before the SingleInstance
    // that uses it and is destroyed after it.
    SingleInstance::Handler handler() {
      return [this](const SecondLaunch& l) {
        std::lock_guard lock(Mu);
        Got = l;
        Cv.notify_all();
      };
    }
    // Returns at once if a launch has already arrived, and empty after five seconds without one.
    // Got is not cleared, so a second call gives the same launch again.
    std::optional<SecondLaunch> Wait() {
      std::unique_lock lock(Mu);
      Cv.wait_for(lock, std::chrono::seconds(5), [&] { return Got.has_value(); });
      return Got;
    }
  };

  TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstanceTest, SecondClaimHandsItsLaunchToTheFirst) {
  Inbox inbox;
  SingleInstance first;
  ASSERT_EQ(first.Claim(kId, {}, inbox.handler()), Outcome::First);
  SingleInstance second;
  SecondLaunch launch{{"--channel", "beta", "a \"quoted\" word", "é"}, "/some/where"};
  EXPECT_EQ(second.Claim(kId, launch, nullptr), Outcome::HandedOver);
  auto got = inbox.Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Args, launch.Args);
  EXPECT_EQ(got->WorkingDir, launch.WorkingDir);
}

TEST_F(SingleInstanceTest, ReleaseLetsTheNextLaunchComeUpFirst) {
  Inbox old_inbox, new_inbox;
  SingleInstance quitting;
  ASSERT_EQ(quitting.Claim(kId, {}, old_inbox.handler()), Outcome::First);
  quitting.Release();
  quitting.Release();  // a second call changes nothing
  SingleInstance restarted;
  ASSERT_EQ(restarted.Claim(kId, {}, new_inbox.handler()), Outcome::First);
  quitting.Release();  // must not remove the new holder's socket
  SingleInstance later;
  // Had the late Release above removed the socket, this claim could not reach the new holder.
  EXPECT_EQ(later.Claim(kId, {{"x"}, "/"}, nullptr), Outcome::HandedOver);
  ASSERT_TRUE(new_inbox.Wait());
  EXPECT_FALSE(old_inbox.Got.has_value());
}

TEST_F(SingleInstanceTest, HandOverLongerThanTheLimitIsRefused) {
  Inbox inbox;
  // With 256 as the limit, 300 letters are too long by themselves, while 100 leave room for the
  // JSON around them.
  SingleInstance first(SingleInstance::Options{.MaxHandOver = 256});
  ASSERT_EQ(first.Claim(kId, {}, inbox.handler()), Outcome::First);
  // Unanswered, the long one keeps trying for the holder's patience, then runs on its own.
  SingleInstance long_one;
  EXPECT_EQ(long_one.Claim(kId, {{std::string(300, 'a')}, "/"}, nullptr), Outcome::Alone);
  EXPECT_FALSE(inbox.Got.has_value());
  SingleInstance short_one;
  EXPECT_EQ(short_one.Claim(kId, {{std::string(100, 'a')}, "/"}, nullptr), Outcome::HandedOver);
  EXPECT_TRUE(inbox.Wait());
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadHolderIsReplaced) {
  // A holder that died leaves its socket file; the lock itself went with the process.
  std::ofstream(dir_.path() + "/" + kId + ".sock") << "stale";
  Inbox inbox;
  SingleInstance first;
  // A plain file occupies the socket's path, and bind fails on a path that exists, so Claim has to
  // clear it first.
  ASSERT_EQ(first.Claim(kId, {}, inbox.handler()), Outcome::First);
  SingleInstance second;
  EXPECT_EQ(second.Claim(kId, {{"y"}, "/"}, nullptr), Outcome::HandedOver);
  EXPECT_TRUE(inbox.Wait());
}

// Local clients that connect and then send nothing, or a byte now and then, must not keep a real
// second launch from handing over within its patience (three seconds).
TEST_F(SingleInstanceTest, StalledClientsNeverBlockAHandOver) {
  const struct {
    const char* Name;
    int Idle;      // connections that never send
    bool Dripping; // one connection sending a byte every 0.5 s
  } cases[] = {{"a client dripping a byte every 0.5 s", 0, true}, {"two idle connections", 2, false},
               {"more idle connections than are served at once", 40, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Inbox inbox;
    SingleInstance first;
    ASSERT_EQ(first.Claim(kId, {}, inbox.handler()), Outcome::First);
    const std::string sock = dir_.path() + "/" + kId + ".sock";
    auto connectOne = [&] {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      return fd;
    };
    std::vector<int> idle;
    for (int i = 0; i < c.Idle; ++i) idle.push_back(connectOne());
    std::atomic<bool> stop = false;
    std::thread drip;
    if (c.Dripping) {
      // The capture connects on the test's thread, so the dripping client is in place before the
      // second claim starts. The loop ends by itself after 40 rounds, about 20 seconds.
      drip = std::thread([&, fd = connectOne()] {
        for (int i = 0; i < 40 && !stop; ++i) {
          (void)!::send(fd, "{", 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ::close(fd);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    SingleInstance second;
    auto started = std::chrono::steady_clock::now();
    // Only EXPECT is used until the join: an ASSERT would return while drip is still joinable, and
    // destroying it then terminates the program.
    EXPECT_EQ(second.Claim(kId, {{"z"}, "/"}, nullptr), Outcome::HandedOver);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    auto got = inbox.Wait();
    EXPECT_TRUE(got);
    if (got) EXPECT_EQ(got->Args, std::vector<std::string>{"z"});

    stop = true;
    if (drip.joinable()) drip.join();
    for (int fd : idle) ::close(fd);
  }
}

TEST_F(SingleInstanceTest, RuntimeFolderOpenToOthersIsNotUsed) {
  ::chmod(dir_.path().c_str(), 0755);
  std::string folder = SingleInstance::Folder(kId);
  EXPECT_NE(folder, dir_.path());
  EXPECT_EQ(folder, "/tmp/" + std::string(kId) + "-" + std::to_string(::getuid()));
  struct stat st{};
  // The folder must exist by the time Folder returns. lstat examines the entry itself, so a
  // symbolic link, which shows mode 0777 on Linux, would fail the check below.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SingleInstanceWire, MalformedHandOversAreRefused) {
  SecondLaunch out;
  for (const char* text : {"", "[]", "{\"args\": \"not a list\"}", "{\"args\": [1]}", "{\"cwd\": 3}", "{"}) {
    EXPECT_FALSE(SingleInstance::Decode(text, &out)) << text;
  }
  // Keys match whatever their case, and unknown ones are ignored; only wrong types and broken JSON
  // are refused above.
  ASSERT_TRUE(SingleInstance::Decode("{\"ARGS\": [\"a\"], \"cwd\": \"/x\", \"extra\": 1}", &out));
  EXPECT_EQ(out.Args, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace et::host
