/*
 * Starts a real shell script as the game and checks what it received, what was logged and when the
 * host is asked to quit. SetUp attaches the controller and writes the script, Install records a
 * state that points to it, and Recorded waits for the script's output, reads it and deletes it.
 * Refused starts are checked by their message and by the absence of both a quit and any output.
 */
#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "base/files/paths.h"

namespace et {
namespace {

using namespace std::chrono_literals;

// A game that writes its working folder and its arguments, one a line, next to itself.
class Play : public AppTest {
 public:
  void SetUp() override {
    // Creates app_, which Install dereferences.
    Attached();
    game_ = JoinPath(Cfg().Dir, "bin/game.sh");
    // Writing to args.tmp and then renaming it means the polling in Recorded never meets a
    // half-written args.txt. printf reuses its format for each argument, so the folder and every
    // argument get a line of their own.
    WriteText(game_, "#!/bin/sh\nprintf '%s\\n' \"$(/bin/pwd)\" \"$@\" > args.tmp && mv args.tmp args.txt\n");
    std::filesystem::permissions(game_, std::filesystem::perms(0755));
  }

  State Game(std::vector<std::string> args, std::string account) {
    State s;
    s.Version = "1.0";
    s.Channel = "live";
    // The "./" has to be cleaned away: the log test expects the path as "bin/game.sh".
    s.Executable = "bin/./game.sh";
    s.Arguments = std::move(args);
    s.AccountURL = std::move(account);
    return s;
  }
  // What the game recorded: its working folder, then one line per argument.
  std::string Recorded() {
    const std::string path = JoinPath(DirName(game_), "args.txt");
    // Waits up to 2000 times 5 ms, about ten seconds. Deleting the file afterwards makes the next
    // call wait for a new run instead of reading the old output.
    for (int i = 0; i < 2000 && !fake::Exists(path); ++i) std::this_thread::sleep_for(5ms);
    std::string got = ReadText(path);
    std::filesystem::remove(path);
    return got;
  }

  std::string game_;
};

TEST_F(Play, GameReceivesItsRecordedCommandLine) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    std::string Account;
    std::string Received;  // after the working folder's line
  };
  // The account URL comes last and as a single argument, so the space in it survives; an empty one
  // adds no argument at all.
  const std::vector<Case> cases = {
      {"arguments and account", {"-windowed", "-lang=en"}, "https://acc.example/x y", "-windowed\n-lang=en\n-AccountUrl=https://acc.example/x y\n"},
      {"argument with spaces", {"-name=Ember Tide"}, "", "-name=Ember Tide\n"},
      {"empty account URL", {"-windowed"}, "", "-windowed\n"},
      {"nothing at all", {}, "", ""},
  };
  const std::string folder = JoinPath(Cfg().Dir, "bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Install(Game(c.Args, c.Account));
    // Twice: adding the account argument leaves the stored list as it was.
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(app_->Play(), "");
      EXPECT_EQ(Recorded(), folder + "\n" + c.Received);
    }
  }
}

TEST_F(Play, LogsTheCommandLineAndQuitsShortlyAfter) {
  AppProbe(*app_).setLog(OpenLog(Cfg()));
  Install(Game({"-name=Ember Tide"}, ""));
  EXPECT_EQ(app_->Play(), "");
  // Play returns before the quit is requested; the request follows on its own within the wait
  // below.
  EXPECT_EQ(host_.count("quit"), 0u);
  EXPECT_TRUE(host_.WaitUntil([](const auto& ops) { return !ops.empty() && ops.back().Kind == "quit"; }, 5s));
  Install(Game({}, ""));
  EXPECT_EQ(app_->Play(), "");
  const std::string program = JoinPath(Cfg().Dir, "bin/game.sh");
  EXPECT_NE(LogText().find("jeu lancé : " + program + " -name=Ember Tide\n"), std::string::npos) << LogText();
  // With no arguments the logged line still has the space after the program's path.
  EXPECT_NE(LogText().find("jeu lancé : " + program + " \n"), std::string::npos) << LogText();
}

TEST_F(Play, RefusesWhatCannotStart) {
  AppProbe(*app_).setLog(OpenLog(Cfg()));
  EXPECT_EQ(app_->Play(), "The game is not installed yet.");
  State none = Game({}, "");
  none.Executable = "";
  Install(none);
  EXPECT_EQ(app_->Play(), "The game is not installed yet.");
  State missing = Game({}, "");
  missing.Executable = "bin/absent";
  Install(missing);
  EXPECT_EQ(app_->Play(), "Could not start the game. Try Repair.");
  EXPECT_NE(LogText().find("lancement du jeu : "), std::string::npos);
  // A program is looked for where the state says, never along PATH.
  State onPath = Game({}, "");
  onPath.Executable = "sh";
  Install(onPath);
  EXPECT_EQ(app_->Play(), "Could not start the game. Try Repair.");
  // A startable game is installed again, so the refusal below can only come from the busy flag.
  Install(Game({}, ""));
  {
    AppProbe(*app_).setBusy(true);
  }
  EXPECT_EQ(app_->Play(), "Please wait for the update to finish.");
  {
    AppProbe(*app_).setBusy(false);
  }
  EXPECT_EQ(host_.count("quit"), 0u);
  EXPECT_FALSE(fake::Exists(JoinPath(DirName(game_), "args.txt")));
}

}  // namespace
}  // namespace et
