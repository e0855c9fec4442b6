#include "base/os/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace et {
namespace {

using namespace std::chrono_literals;

// What a started program finds of its parent: descriptors left open without close-on-exec, a
// blocked signal and an ignored SIGPIPE, as the launcher has them while the web engine runs.
TEST(Spawn, ChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  TempDir tmp;
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // no O_CLOEXEC, like a library's descriptor
  const std::string out = tmp.path() + "/seen.txt";
  // Reports which of the parent's descriptors the shell has, then its signal lines (the shell
  // itself ignores and blocks nothing when started in a script). Read with the shell's own
  // built-ins: a command it starts would read the status while the shell blocks every signal
  // around starting it.
  const std::string script =
      "for n in 0 1 2 " + std::to_string(leak[0]) + " " + std::to_string(leak[1]) +
      "; do if [ -e /proc/$$/fd/$n ]; then echo \"fd $n\" >> \"$1\"; fi; done;"
      " while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\" >> \"$1\";; esac; done"
      " < /proc/$$/status; echo end >> \"$1\"";

  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &saved), 0);

  for (bool null_streams : {true, false}) {
    SCOPED_TRACE(null_streams ? "null streams" : "inherited streams");
    (void)::unlink(out.c_str());
    SpawnOptions options;
    options.NullStreams = null_streams;
    ASSERT_TRUE(Spawn("/bin/sh", {"-c", script, "sh", out}, options));
    std::string seen;
    for (int i = 0; i < 1000 && !seen.ends_with("end\n"); ++i) {
      std::this_thread::sleep_for(5ms);
      seen = ReadText(out);
    }
    ASSERT_TRUE(seen.ends_with("end\n")) << seen;
    EXPECT_TRUE(seen.starts_with("fd 0\nfd 1\nfd 2\nSig")) << seen;
    EXPECT_NE(seen.find("SigBlk:\t0000000000000000\n"), std::string::npos) << seen;
    // The C library keeps its two internal signals (32 and 33) ignored across a spawn; they
    // are its own business and reinstalled by the child's C library.
    auto at = seen.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << seen;
    const uint64_t ignored = std::stoull(seen.substr(at + 8, 16), nullptr, 16) & ~(uint64_t{3} << 31);
    EXPECT_EQ(ignored, 0u) << seen;
  }

  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(leak[0]);
  ::close(leak[1]);
}

}  // namespace
}  // namespace et
