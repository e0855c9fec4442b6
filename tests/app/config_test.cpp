/*
 * Checks how the launcher's settings are put together: built-in defaults, then launcher.json in
 * the data folder, then the one beside the executable, then the flags. Most tests write those
 * files through Folders, hand its Places to loadConfig along with a stream for complaints, and
 * compare the resulting fields. The rest cover the choice of data folder from environment
 * variables and the opening of the log, including special files that could block a reader.
 */
#include "app/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings/build_settings.h"
#include "support/cases.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace et {
namespace {

namespace stdfs = std::filesystem;

// A launcher data folder and an executable's folder, each with an optional "launcher.json".
struct Folders {
  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  TempDir Tmp;
  std::string Data = Tmp.path() + "/data/EmberTide";
  std::string ExeDir = Tmp.path() + "/bin";
  // Just a path: no executable is written, because only its folder matters for finding the second
  // launcher.json.
  ConfigPlaces Places{Data, ExeDir + "/embertide-launcher"};

  Folders(std::optional<std::string> data_json, std::optional<std::string> exe_json) {
    stdfs::create_directories(Data);
    stdfs::create_directories(ExeDir);
    // nullopt leaves the file out, while an empty string writes an empty file; the
    // EmptyFileSkipped row needs that difference.
    if (data_json) WriteText(Data + "/launcher.json", *data_json);
    if (exe_json) WriteText(ExeDir + "/launcher.json", *exe_json);
  }
};

TEST(LoadConfig, DefaultsWithoutFilesOrFlags) {
  Folders p(std::nullopt, std::nullopt);
  std::ostringstream err;
  Config c = loadConfig({}, err, p.Places);
  EXPECT_EQ(c.Feed, build::kDefaultFeed);
  EXPECT_EQ(c.Channel, "live");
  EXPECT_EQ(c.Dir, p.Data + "/Game");
  EXPECT_EQ(c.Base, p.Data);
  EXPECT_FALSE(c.NoSelfUpdate);
  EXPECT_EQ(err.str(), "");
}

// The members after Args hold the expected result and default to an untouched configuration, so a
// row names them only as far as the last one it changes.
struct PrecedenceCase {
  const char* Name;
  std::optional<std::string> DataJson;  // the launcher data folder's file
  std::optional<std::string> ExeJson;   // the file beside the executable
  std::vector<std::string> Args;
  std::string Channel = "live";
  std::string Dir = "";  // "" means <data>/Game
  std::string Feed = "";  // "" means the default feed
  bool Noselfupdate = false;
  std::vector<std::string> Mirrors = {};
};

using support::PrintTo;

class ConfigPrecedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(ConfigPrecedence, FilesThenFlags) {
  const PrecedenceCase& c = GetParam();
  Folders p(c.DataJson, c.ExeJson);
  std::ostringstream err;
  Config got = loadConfig(c.Args, err, p.Places);
  EXPECT_EQ(got.Channel, c.Channel);
  // The default game folder lies inside this run's temporary folder, so the table cannot spell it
  // out and leaves it empty.
  EXPECT_EQ(got.Dir, c.Dir.empty() ? p.Data + "/Game" : c.Dir);
  EXPECT_EQ(got.Feed, c.Feed.empty() ? std::string(build::kDefaultFeed) : c.Feed);
  EXPECT_EQ(got.NoSelfUpdate, c.Noselfupdate);
  EXPECT_EQ(got.Mirrors, c.Mirrors);
  // Base follows the data folder whatever the files say, even in the row whose file has a "base"
  // key.
  EXPECT_EQ(got.Base, p.Data);
  EXPECT_EQ(err.str(), "") << "file problems and good flags are silent";
}

// A file counts whole or not at all. In WrongTypeSkipsTheWholeFile the channel "beta" is valid,
// yet the numeric dir beside it leaves the channel at "live". A null is milder: the second file's
// null channel leaves the first file's "beta" in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigPrecedence,
    testing::Values(
        PrecedenceCase{"EachFileSetsItsKey", R"({"channel":"beta"})", R"({"dir":"/games/et"})", {}, "beta",
                       "/games/et"},
        PrecedenceCase{"FileBesideExecutableWins", R"({"channel":"beta"})", R"({"channel":"ptr"})", {}, "ptr"},
        PrecedenceCase{"FlagBeatsBothFiles", R"({"channel":"beta"})", R"({"channel":"ptr"})", {"-channel", "qa"},
                       "qa"},
        PrecedenceCase{"FlagsForEveryField", std::nullopt, std::nullopt,
                       {"--feed=https://other/patch", "-dir=/g", "-noselfupdate", "-channel=x"}, "x", "/g",
                       "https://other/patch", true},
        PrecedenceCase{"BaseAndNoSelfUpdateKeysIgnored", R"({"base":"/elsewhere","noselfupdate":true})",
                       R"({"Base":"/x","NoSelfUpdate":true})", {}},
        PrecedenceCase{"KeysMatchIgnoringCase", R"({"CHANNEL":"beta","Feed":"https://f/patch","dIr":"/d"})",
                       std::nullopt, {}, "beta", "/d", "https://f/patch"},
        PrecedenceCase{"RepeatedKeyLastWins", R"({"channel":"a","channel":"b"})", std::nullopt, {}, "b"},
        PrecedenceCase{"NullLeavesTheValue", R"({"channel":"beta"})", R"({"channel":null})", {}, "beta"},
        PrecedenceCase{"InvalidJsonSkipped", "{\"channel\": \"beta\",", R"({"dir":"/g"})", {}, "live", "/g"},
        PrecedenceCase{"NotAnObjectSkipped", R"(["channel"])", std::nullopt, {}},
        PrecedenceCase{"WrongTypeSkipsTheWholeFile", R"({"channel":"beta","dir":5})", std::nullopt, {}},
        PrecedenceCase{"EmptyFileSkipped", "", R"({"channel":"beta"})", {}, "beta"},
        PrecedenceCase{"StopsAtFirstNonFlag", std::nullopt, std::nullopt, {"game", "-channel=beta"}},
        // A list is replaced whole by the file beside the executable, never merged.
        PrecedenceCase{"MirrorsListOfTheLastFile", R"({"mirrors":["https://a/patch"]})",
                       R"({"mirrors":["https://b/patch","https://c/patch"]})", {}, "live", "", "", false,
                       {"https://b/patch", "https://c/patch"}},
        PrecedenceCase{"MirrorsNotAListSkipsTheWholeFile", R"({"channel":"beta","mirrors":"https://a/patch"})",
                       std::nullopt, {}}),
    support::CaseName());

// Parsing stops at the unknown flag. The -channel before it has already taken effect, while the
// -dir after it is never reached, so Dir keeps the file's value.
TEST(LoadConfig, UnknownFlagKeepsEarlierFlagsAndReports) {
  Folders p(R"({"dir":"/from/file"})", std::nullopt);
  std::ostringstream err;
  Config c = loadConfig(std::vector<std::string>{"-channel=beta", "-bogus", "-dir=/from/flag"}, err, p.Places);
  EXPECT_EQ(c.Channel, "beta");
  EXPECT_EQ(c.Dir, "/from/file");
  EXPECT_TRUE(err.str().starts_with("flag provided but not defined: -bogus\nUsage of launcher:\n")) << err.str();
}

// The defaults printed are the values in force once the files are read, hence "beta" and not
// "live". Asking for help prints the usage alone, with no error line before it.
TEST(LoadConfig, UsageShowsDefaultsAfterTheFiles) {
  Folders p(R"({"channel":"beta"})", std::nullopt);
  std::ostringstream err;
  Config c = loadConfig(std::vector<std::string>{"-h"}, err, p.Places);
  EXPECT_EQ(c.Channel, "beta");
  EXPECT_EQ(err.str(), "Usage of launcher:\n"
                       "  -channel string\n"
                       "    \tcanal (default \"beta\")\n"
                       "  -dir string\n"
                       "    \tdossier du jeu (default \"" + p.Data + "/Game\")\n"
                       "  -feed string\n"
                       "    \tstockage des mises à jour (default \"" + build::kDefaultFeed + "\")\n"
                       "  -noselfupdate\n"
                       "    \tne pas mettre à jour le lanceur\n");
}

// Play starts the game from inside its folder, so a relative folder would name another place.
TEST(LoadConfig, GameFolderIsAbsolute) {
  // Relative folders are resolved against the process's working folder, so the expected paths can
  // only be completed at run time.
  const std::string cwd = stdfs::current_path().string();
  struct Case {
    const char* Name;
    std::optional<std::string> DataJson;
    std::vector<std::string> Args;
    std::string DataDir;  // "" keeps the test's absolute data folder
    std::string Want;      // relative to the working folder unless it starts with "/"
  };
  // The result is tidied as well as made absolute: "./a/../game/" ends as "game" under the working
  // folder, and "/g//x/" loses its doubled and trailing slashes.
  const Case cases[] = {
      {"flag", std::nullopt, {"--dir", "game"}, "", "game"},
      {"flag with dots", std::nullopt, {"--dir=./a/../game/"}, "", "game"},
      {"file", R"({"dir":"games/et"})", {}, "", "games/et"},
      {"relative data folder", std::nullopt, {}, "EmberTide", "EmberTide/Game"},
      {"absolute stays", std::nullopt, {"--dir=/g//x/"}, "", "/g/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Folders p(c.DataJson, std::nullopt);
    // Only the place given to loadConfig changes; Folders has already created its own absolute
    // folders.
    if (!c.DataDir.empty()) p.Places.DataDir = c.DataDir;
    std::ostringstream err;
    Config got = loadConfig(c.Args, err, p.Places);
    EXPECT_EQ(got.Dir, c.Want.starts_with("/") ? c.Want : cwd + "/" + c.Want);
  }
}

// Runs `f` on a thread of its own; false when it has not returned within five seconds (the
// thread is then left behind, blocked).
bool FinishesInTime(std::function<void()> f) {
  // Shared because after a timeout this function returns while the detached thread still needs the
  // promise. A future taken from a promise does not wait in its destructor, unlike one from
  // std::async, so the timeout really does return.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// A named pipe, a device or an oversized file where "launcher.json" or "launcher.log" belongs
// neither blocks the start nor reads without end: the file is skipped, the log discards.
TEST(LoadConfig, SpecialFilesAreSkippedAtOnce) {
  // Opening a pipe that has no writer blocks, and /dev/zero never reaches an end, so a plain read
  // of either would hang.
  const struct {
    const char* Name;
    std::function<void(const std::string&)> Make;
    bool AsLog;  // also tried in place of the log
  } cases[] = {
      {"named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
      {"link to an endless device", [](const std::string& path) { stdfs::create_symlink("/dev/zero", path); },
       true},
      {"over one mebibyte",
       [](const std::string& path) {
         // The padding alone is 1 << 20 bytes, so the JSON around it takes the file over the
         // limit. The text is otherwise valid, and its "beta" would show up in the channel if the
         // file were read.
         WriteText(path, R"({"channel":"beta","pad":")" + std::string(1 << 20, 'x') + R"("})");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Folders p(std::nullopt, std::nullopt);
    c.Make(p.Data + "/launcher.json");
    c.Make(p.ExeDir + "/launcher.json");
    // Held by the thread, which a hang leaves behind.
    auto got = std::make_shared<Config>();
    // p ends with this pass of the loop, so the thread gets its own copy of the paths.
    ASSERT_TRUE(FinishesInTime([got, places = p.Places] {
      std::ostringstream err;
      *got = loadConfig({}, err, places);
    }));
    EXPECT_EQ(got->Channel, "live");
    if (!c.AsLog) continue;

    // mkfifo and create_symlink both fail on an existing name, so any log already there has to go
    // first. Removing a file that does not exist is no error.
    stdfs::remove(p.Data + "/launcher.log");
    c.Make(p.Data + "/launcher.log");
    auto log = std::make_shared<Logger>();
    ASSERT_TRUE(FinishesInTime([got, log] { *log = OpenLog(*got); }));
    EXPECT_FALSE(log->writing());
    // A discarding logger still accepts lines, so callers need not ask whether it is writing.
    log->Print("ignored");
  }
}

// The limit's text is read like --limit-rate's; the file beside the executable overrides the
// data folder's, "" lifting it, and a text that is no rate leaves that whole file out.
TEST(LoadConfig, DownloadLimitFromTheFiles) {
  struct Case {
    const char* Name;
    std::optional<std::string> DataJson, ExeJson;
    int64_t Want;
    std::string Channel = "live";
  };
  // Units are binary: "800k" is 800 * 1024 = 819200 and "5M" is 5 << 20 = 5242880, while 0 means
  // no limit. In the "not a rate" row the second file also sets channel "x"; the expected "live"
  // and 819200 show that neither of its keys was used.
  const Case cases[] = {
      {"none by default", std::nullopt, std::nullopt, 0},
      {"in the data folder", R"({"downloadLimit":"800k"})", std::nullopt, 800 * 1024},
      {"beside the executable, over it", R"({"downloadLimit":"800k"})", R"({"downloadLimit":"5M"})", 5 << 20},
      {"lifted by the empty text", R"({"downloadLimit":"800k"})", R"({"downloadLimit":""})", 0},
      {"not a rate: the file is left out", R"({"downloadLimit":"800k"})", R"({"channel":"x","downloadLimit":"fast"})",
       800 * 1024},
      {"a number is not the form", std::nullopt, R"({"downloadLimit":1000,"channel":"x"})", 0},
  };
  for (const Case& c : cases) {
    Folders p(c.DataJson, c.ExeJson);
    std::ostringstream err;
    Config got = loadConfig({}, err, p.Places);
    EXPECT_EQ(got.DownloadLimit, c.Want) << c.Name;
    EXPECT_EQ(got.Channel, c.Channel) << c.Name;
  }
}

TEST(LoadConfig, UnknownExecutablePathReadsOnlyTheDataFolderFile) {
  Folders p(R"({"channel":"beta"})", R"({"channel":"ptr"})");
  // Without this path there is no second folder to look in, so the "ptr" file is never found
  // although it exists.
  p.Places.Executable.reset();
  std::ostringstream err;
  EXPECT_EQ(loadConfig({}, err, p.Places).Channel, "beta");
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A null value unsets the variable. Only the first Set of a name records the old value;
  // recording again would save the test's own value and restore that at the end.
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      // Copied into a string because a later setenv may invalidate the pointer getenv returned.
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      // nullopt means the variable did not exist, which is restored by unsetting it and not by
      // setting it empty.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LauncherDataDir, LocalAppDataThenConfigFolderThenRelative) {
  struct Case {
    const char* Local;
    const char* Xdg;
    const char* Home;
    std::string Want;
  };
  const Case cases[] = {
      {"/l", "/x", "/h", "/l/EmberTide"},
      {"", "/x", "/h", "/x/EmberTide"},          // empty counts as unset
      {nullptr, "/x", "/h", "/x/EmberTide"},
      {"", "", "/h", "/h/.config/EmberTide"},
      {nullptr, nullptr, nullptr, "EmberTide"},  // no root at all: relative
  };
  for (const Case& c : cases) {
    // One guard per row, so each row starts from the real environment. Every row sets or unsets
    // all three variables, which keeps the machine's own values from deciding the result.
    EnvGuard env;
    env.Set("LOCALAPPDATA", c.Local);
    env.Set("XDG_CONFIG_HOME", c.Xdg);
    env.Set("HOME", c.Home);
    EXPECT_EQ(LauncherDataDir(), c.Want) << (c.Local ? c.Local : "(unset)");
  }
}

TEST(LoadConfig, RealPlacesUseTheDataFolder) {
  TempDir tmp;
  EnvGuard env;
  // Called without places, loadConfig finds the folders itself; this variable steers it away from
  // the user's real data folder.
  env.Set("LOCALAPPDATA", tmp.path().c_str());
  WriteText(tmp.path() + "/EmberTide/launcher.json", R"({"channel":"beta"})");
  std::ostringstream err;
  Config c = loadConfig({}, err);
  EXPECT_EQ(c.Base, tmp.path() + "/EmberTide");
  EXPECT_EQ(c.Dir, tmp.path() + "/EmberTide/Game");
  EXPECT_EQ(c.Channel, "beta");
}

TEST(OpenLog, WritesLauncherLogInBase) {
  TempDir tmp;
  Config c;
  // Nothing in the test creates this folder, so OpenLog has to.
  c.Base = tmp.path() + "/EmberTide";
  Logger log = OpenLog(c);
  log.Print("démarrage");
  // Closed before the file is read back, so the check does not depend on when the logger writes
  // its lines out.
  log.Close();
  std::ifstream in(c.Base + "/launcher.log");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with(" démarrage")) << line;
}

}  // namespace
}  // namespace et
