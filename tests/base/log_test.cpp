/*
 * Checks the launcher log: the form of a line, local timestamps, printing from several threads,
 * closing, rotation by size and creation of the folder. Most tests open a Logger on a temporary
 * folder, print, close it, then read launcher.log back and match its lines. Copies of a Logger
 * share one state, which the thread and closing tests rely on.
 */
#include "base/files/log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cases.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace et {
namespace {

namespace stdfs = std::filesystem;


// The group captures the message after the timestamp. Since the dot doesn't match a carriage
// return, a raw one in a message would make the line fail to match.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// Control characters inside a message are escaped: a text from outside (a version label, a
// server's message) can never forge a line of its own.
TEST(Logger, LineIsTimestampSpaceMessageAndOneLineFeed) {
  // The length of 15 keeps the zero byte and the text after it, which a plain literal would cut at
  // "nul".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mise à jour terminée", "mise à jour terminée"},
      {"déjà terminée\n", "déjà terminée"},
      {"", ""},
      {"lanceur mis à jour vers 1.0\n2024/01/01 00:00:00 faux", "lanceur mis à jour vers 1.0\\n2024/01/01 00:00:00 faux"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      {"fin\n\n", "fin\\n"},  // one final line feed is the line's own
      {"déjà ✓", "déjà ✓"},
  };
  TempDir tmp;
  Logger log = OpenLogFile(tmp.path());
  ASSERT_TRUE(log.writing());
  for (const auto& c : cases) log.Print(c.first);
  log.Close();

  std::istringstream in(ReadText(tmp.path() + "/launcher.log"));
  std::vector<std::string> messages, want;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    messages.push_back(m[1]);
  }
  for (const auto& c : cases) want.push_back(c.second);
  // Comparing the whole lists also catches a message that was split in two, since it would add an
  // entry.
  EXPECT_EQ(messages, want);
}

// Sets the TZ variable (nullptr: removes it) and has the C library read it again.
void SetTimeZone(const char* tz) {
#ifdef _WIN32
  ::_putenv_s("TZ", tz ? tz : "");
  ::_tzset();
#else
  if (tz) ::setenv("TZ", tz, 1);
  else ::unsetenv("TZ");
  ::tzset();
#endif
}

TEST(Logger, TimestampIsLocalTime) {
  // The value is copied into a string because changing the environment may invalidate the pointer
  // from getenv. had tells an unset variable from an empty one, so that the right state is put
  // back.
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool had = std::getenv("TZ") != nullptr;
  // The fraction is one nanosecond short of the next second, so the expected :05 shows that it is
  // cut and not rounded up.
  const int64_t instant = 1735687805LL * 1'000'000'000 + 999'999'999;  // 2024-12-31 23:30:05.999 UTC
  SetTimeZone("UTC0");
  EXPECT_EQ(FormatLogTimestamp(instant), "2024/12/31 23:30:05");
  // In this POSIX notation the sign is what must be added to local time to reach UTC, so -2 means
  // local time is ahead.
  SetTimeZone("XYZ-2");  // two hours east of UTC: already the next year
  EXPECT_EQ(FormatLogTimestamp(instant), "2025/01/01 01:30:05");
  SetTimeZone(had ? saved.c_str() : nullptr);
  // LogTimestamp returns only the date and time; the added space is the separator that kLine
  // expects before an empty message.
  EXPECT_TRUE(std::regex_match(LogTimestamp() + " ", kLine));
}

TEST(Logger, ConcurrentPrintsKeepLinesWhole) {
  TempDir tmp;
  Logger log = OpenLogFile(tmp.path());
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([log, t] {  // each thread prints through its own copy
      for (int n = 0; n < kLines; ++n)
        log.Print("fil " + std::to_string(t) + " ligne " + std::to_string(n) + " " + std::string(200, 'a' + t));
    });
  }
  // All threads must finish before Close, since lines printed after it are discarded and the count
  // below would fall short.
  for (auto& th : threads) th.join();
  log.Close();

  std::istringstream in(ReadText(tmp.path() + "/launcher.log"));
  std::set<std::pair<int, int>> seen;
  // \3{199} repeats the captured letter, so the tail must be 200 equal letters. A piece of another
  // thread's line in the middle would break the match.
  const std::regex body(R"(fil (\d+) ligne (\d+) ([a-z])\3{199})");
  for (std::string line; std::getline(in, line);) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::string msg = m[1];
    ASSERT_TRUE(std::regex_match(msg, b, body)) << line;
    // emplace reports false when the pair is already there, which catches a line written twice.
    // The final count of 8 * 400 = 3200 catches lost ones.
    EXPECT_TRUE(seen.emplace(std::stoi(b[1]), std::stoi(b[2])).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Logger, DiscardsAfterCloseAndWithoutFile) {
  TempDir tmp;
  Logger log = OpenLogFile(tmp.path());
  Logger copy = log;
  log.Print("avant");
  // Closing one copy closes the file for every copy, so the next Print through log is dropped.
  copy.Close();
  log.Print("après");
  EXPECT_FALSE(log.writing());
  std::string content = ReadText(tmp.path() + "/launcher.log");
  EXPECT_TRUE(std::regex_match(content, std::regex(R"(\S+ \S+ avant\n)"))) << content;

  Logger none;
  none.Print("rien");  // must not crash
  EXPECT_FALSE(none.writing());
}

struct RotationCase {
  const char* Name;
  int64_t Size;
  bool Rotated;
};

using support::PrintTo;

class LogRotation : public testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, MovesOnlyALogLargerThanOneMebibyte) {
  const auto [name, size, rotated] = GetParam();
  TempDir tmp;
  const std::string path = tmp.path() + "/launcher.log";
  WriteText(path, std::string(static_cast<size_t>(size), 'x'));
  // Filled beforehand so that both outcomes show: rotation must replace it, and otherwise it must
  // stay as it is.
  WriteText(path + ".1", std::string(10, 'o'));  // an older generation

  Logger log = OpenLogFile(tmp.path());
  log.Print("démarrage");
  log.Close();

  std::string current = ReadText(path), previous = ReadText(path + ".1");
  if (rotated) {
    EXPECT_EQ(previous, std::string(static_cast<size_t>(size), 'x'));
    EXPECT_TRUE(std::regex_match(current, std::regex(R"(\S+ \S+ démarrage\n)"))) << current;
  } else {
    EXPECT_EQ(previous, std::string(10, 'o'));
    // Any timestamp will do here because all have the same width. Taking size() of the sample line
    // also counts the two bytes of é.
    EXPECT_EQ(current.size(), static_cast<size_t>(size) + std::string("2024/01/01 00:00:00 démarrage\n").size());
    EXPECT_EQ(current.substr(0, static_cast<size_t>(size)), std::string(static_cast<size_t>(size), 'x'));
  }
}

// The limit itself doesn't rotate; one byte more does.
INSTANTIATE_TEST_SUITE_P(Sizes, LogRotation,
                         testing::Values(RotationCase{"ExactlyOneMebibyte", kLogRotateSize, false},
                                         RotationCase{"OneByteMore", kLogRotateSize + 1, true},
                                         RotationCase{"Empty", 0, false}),
                         support::CaseName());

TEST(OpenLogFile, CreatesMissingFoldersAndFilesWithTheirModes) {
  TempDir tmp;
  const std::string base = tmp.path() + "/a/b/EmberTide";
  Logger log = OpenLogFile(base);
  log.Print("x");
  log.Close();

  EXPECT_TRUE(std::filesystem::is_regular_file(base + "/launcher.log"));
#ifndef _WIN32  // Windows files have no POSIX modes
  // umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // modes follow from it: a mask of 077 turns 0755 into 0700 and 0644 into 0600.
  int mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((base + "/launcher.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
#endif
}

TEST(OpenLogFile, UnusableFolderGivesADiscardingLogger) {
  TempDir tmp;
  // A regular file in the path makes creating the folder fail whatever the user's rights, which
  // removing permissions would not do for root.
  const std::string blocker = tmp.path() + "/file";
  WriteText(blocker, "x");
  Logger log = OpenLogFile(blocker + "/EmberTide");  // a file stands where a folder should be
  EXPECT_FALSE(log.writing());
  log.Print("perdu");
}

}  // namespace
}  // namespace et
