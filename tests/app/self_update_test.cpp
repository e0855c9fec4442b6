#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app_fixture.h"
#include "base/fs.h"

namespace et {
namespace {

using namespace std::chrono_literals;

// A scratch launcher: the test never replaces a real program. The published build is a script
// that records the arguments it was started with.
class SelfUpdate : public AppTest {
 public:
  void SetUp() override {
    WriteText(exe_, "the running launcher");
    record_ = dir_.Path("bin/started.txt");
    published_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_ + "'\n";
  }

  Launcher Publish(const std::string& content) {
    Launcher l;
    l.Version = "0.4.0";
    l.blob = Blob{Sum(content), static_cast<int64_t>(content.size())};
    store_.Put(LauncherKey(l.blob.SHA256), content);
    return l;
  }
  App& Launcher_(const std::string& path) {
    return Attached(Program{"0.3.3", path, {"--channel", "beta test", "-dir=/x"}});
  }
  std::pair<bool, Error> Run(const Launcher& l) { return AppProbe(*app_).selfUpdate(Context::Background(), l); }

  std::string exe_ = dir_.Path("bin/launcher");
  std::string record_, published_;
};

TEST_F(SelfUpdate, ReplacesTheExecutableAndStartsItWithTheSameArguments) {
  Launcher l = Publish(published_);
  WriteText(exe_ + ".new", "left by an earlier failure");
  WriteText(exe_ + ".old", "left by an earlier update");
  App& app = Launcher_(exe_);
  auto [restarted, err] = Run(l);
  EXPECT_TRUE(restarted);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ReadText(exe_), published_);
  EXPECT_EQ(ReadText(exe_ + ".old"), "the running launcher");
  EXPECT_FALSE(fake::Exists(exe_ + ".new"));
  EXPECT_EQ(std::filesystem::status(exe_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  for (int i = 0; i < 2000 && ReadText(record_) == "<missing>"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ReadText(record_), "--channel\nbeta test\n-dir=/x\n");
  // The view said so, and the lock was given up before the new launcher started.
  auto ops = host_.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(Decode(ops[0].args[0]).message, "Updating the launcher…");
  EXPECT_EQ(ops[1].op, "release-single-instance");
  EXPECT_EQ(app.View().Phase, "updating");
}

TEST_F(SelfUpdate, CurrentLauncherChangesNothing) {
  Launcher l = Publish("the running launcher");
  Launcher_(exe_);
  auto [restarted, err] = Run(l);
  EXPECT_FALSE(restarted);
  EXPECT_FALSE(err);
  EXPECT_TRUE(host_.ops().empty());
  EXPECT_EQ(store_.CountPrefix("launcher/"), 0);
}

TEST_F(SelfUpdate, FailuresBeforeTheSwapLeaveTheExecutable) {
  struct Case {
    const char* name;
    std::function<Launcher(SelfUpdate&)> prepare;
  };
  const std::vector<Case> cases = {
      {"download of another content",
       [](SelfUpdate& t) {
         Launcher l = t.Publish(t.published_);
         t.store_.Put(LauncherKey(l.blob.SHA256), "tampered " + t.published_);
         return l;
       }},
      {"blob missing on the store",
       [](SelfUpdate& t) {
         Launcher l = t.Publish(t.published_);
         t.store_.Drop(LauncherKey(l.blob.SHA256));
         return l;
       }},
      {"executable cannot become .old",
       [](SelfUpdate& t) {
         // A folder with something in it cannot be removed or replaced by a file.
         WriteText(t.exe_ + ".old/keep", "x");
         return t.Publish(t.published_);
       }},
      {".new cannot be written",
       [](SelfUpdate& t) {
         WriteText(t.exe_ + ".new/keep", "x");
         return t.Publish(t.published_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path("bin"));
    WriteText(exe_, "the running launcher");
    Launcher l = c.prepare(*this);
    Launcher_(exe_);
    auto [restarted, err] = Run(l);
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(err);
    EXPECT_EQ(ReadText(exe_), "the running launcher");
    EXPECT_EQ(host_.count("release-single-instance"), 0u);
    host_.clear();
  }
}

TEST_F(SelfUpdate, ProgramThatCannotStartStillCountsAsRestarted) {
  Launcher l = Publish("not a program at all");
  Launcher_(exe_);
  auto [restarted, err] = Run(l);
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadText(exe_), "not a program at all");
  EXPECT_EQ(ReadText(exe_ + ".old"), "the running launcher");
}

TEST_F(SelfUpdate, LauncherStartedThroughALinkReplacesTheLinksTarget) {
  const std::string link = dir_.Path("launcher-link");
  std::filesystem::create_symlink(exe_, link);
  Launcher l = Publish(published_);
  Launcher_(link);
  auto [restarted, err] = Run(l);
  EXPECT_TRUE(restarted);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadText(exe_), published_);
  EXPECT_EQ(ReadText(exe_ + ".old"), "the running launcher");
  EXPECT_FALSE(fake::Exists(link + ".old"));
}

// The refresh around it: a restart quits the window; a failure goes on with the game.
TEST_F(SelfUpdate, RefreshQuitsAfterARestartAndGoesOnAfterAFailure) {
  Channel c = PublishGame("1.0");
  c.HasLauncher = true;
  c.Launcher = Publish(published_);
  Serve(c);
  App& app = Launcher_(exe_);
  AppProbe(app).refresh(false);
  EXPECT_EQ(host_.count("quit"), 1u);
  EXPECT_EQ(store_.CountPrefix("manifests/"), 0);
  for (int i = 0; i < 2000 && !fake::Exists(record_); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(ReadText(record_), "--channel\nbeta test\n-dir=/x\n");

  host_.clear();
  c.Launcher = Publish("another build");
  store_.Drop(LauncherKey(c.Launcher.blob.SHA256));
  Serve(c);
  AppProbe(app).refresh(false);
  AppProbe(app).waitTasks();
  EXPECT_EQ(host_.count("quit"), 0u);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"connecting", "updating", "ready"}));
  EXPECT_EQ(app.View().Message, "Ready to play");
}

TEST_F(SelfUpdate, NeverAskedForADevBuildOrWhenTurnedOff) {
  Channel c = PublishGame("1.0");
  c.HasLauncher = true;
  c.Launcher = Publish(published_);
  Serve(c);
  AppProbe(Attached(Program{"dev", exe_, {}})).refresh(false);
  Config off = Cfg();
  off.NoSelfUpdate = true;
  AppProbe(Make(Program{"0.3.3", exe_, {}}, off)).attach(host_.context());
  AppProbe(*app_).refresh(false);
  AppProbe(*app_).waitTasks();
  EXPECT_EQ(store_.CountPrefix("launcher/"), 0);
  EXPECT_EQ(ReadText(exe_), "the running launcher");
}

}  // namespace
}  // namespace et
