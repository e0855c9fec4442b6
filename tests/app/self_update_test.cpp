#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "app_fixture.h"
#include "base/files/paths.h"
#include "support/faulty_os.h"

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
    // Written whole under another name and then renamed, so a test that sees the record sees
    // all of it.
    published_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record_ + ".tmp' && mv '" + record_ + ".tmp' '" + record_ +
                 "'\n";
  }

  Launcher Publish(const std::string& content) {
    Launcher l;
    l.Version = "0.4.0";
    l.Blob = Blob{Sum(content), static_cast<int64_t>(content.size())};
    store_.Put(LauncherKey(l.Blob.SHA256), content);
    return l;
  }
  App& Launcher_(const std::string& path) {
    return Attached(Program{"0.3.3", path, {"--channel", "beta test", "-dir=/x"}});
  }
  // Runs the self-update with every file call through `files`.
  std::pair<bool, Error> Run(const Launcher& l, FileCalls& files = SystemFileCalls()) {
    AppProbe(*app_).updater().Files = &files;
    return AppProbe(*app_).selfUpdate(Context::Background(), l);
  }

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
  EXPECT_EQ(Decode(ops[0].Args[0]).Message, "Updating the launcher…");
  EXPECT_EQ(ops[1].Kind, "release-single-instance");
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
    const char* Name;
    std::function<Launcher(SelfUpdate&)> Prepare;
  };
  const std::vector<Case> cases = {
      {"download of another content",
       [](SelfUpdate& t) {
         Launcher l = t.Publish(t.published_);
         t.store_.Put(LauncherKey(l.Blob.SHA256), "tampered " + t.published_);
         return l;
       }},
      {"blob missing on the store",
       [](SelfUpdate& t) {
         Launcher l = t.Publish(t.published_);
         t.store_.Drop(LauncherKey(l.Blob.SHA256));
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
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir_.Path("bin"));
    WriteText(exe_, "the running launcher");
    Launcher l = c.Prepare(*this);
    Launcher_(exe_);
    auto [restarted, err] = Run(l);
    EXPECT_FALSE(restarted);
    EXPECT_TRUE(err);
    EXPECT_EQ(ReadText(exe_), "the running launcher");
    EXPECT_EQ(host_.count("release-single-instance"), 0u);
    host_.clear();
  }
}

// A link planted at ".new" must not carry the download elsewhere, nor make the launcher's path a
// link: the build goes into a file of the launcher's own.
TEST_F(SelfUpdate, LinkPlantedAtNewIsNeverFollowed) {
  const std::string victim = dir_.Path("victim.txt");
  const struct {
    const char* Name;
    std::string Target;
  } cases[] = {{"link to a file", victim}, {"dangling link", dir_.Path("nowhere")}, {"link to a folder", dir_.Path("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir_.Path("bin"));
    WriteText(exe_, "the running launcher");
    WriteText(victim, "the player's file");
    std::filesystem::permissions(victim, std::filesystem::perms(0600));
    std::filesystem::create_symlink(c.Target, exe_ + ".new");
    Launcher l = Publish(published_);
    Launcher_(exe_);
    auto [restarted, err] = Run(l);
    EXPECT_TRUE(restarted);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(std::filesystem::is_symlink(exe_));
    EXPECT_EQ(ReadText(exe_), published_);
    EXPECT_EQ(ReadText(victim), "the player's file");
    EXPECT_EQ(std::filesystem::status(victim).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    EXPECT_FALSE(fake::Exists(dir_.Path("nowhere")));
    host_.clear();
  }
}

// The file layer with hard links that can fail too, and a record of which descriptors were
// flushed: the build renamed over the launcher must have been flushed before.
class SwapWatch : public FaultyOs {
 public:
  int Links = 0, FailLinkAt = 0;
  bool RenamedUnflushed = false, FolderFlushedAfterRename = false;

  int linkat(int fd, const char* from, int tofd, const char* to, int flags) override {
    if (++Links == FailLinkAt) {
      errno = EIO;
      return -1;
    }
    return FaultyOs::linkat(fd, from, tofd, to, flags);
  }
  int openat(int dirfd, const char* path, int flags, int mode) override {
    int fd = FaultyOs::openat(dirfd, path, flags, mode);
    std::lock_guard lock(mu_);
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mu_);
      paths_.erase(fd);
    }
    return FaultyOs::close(fd);
  }
  int fsync(int fd) override {
    int rc = FaultyOs::fsync(fd);
    std::lock_guard lock(mu_);
    if (rc == 0 && paths_.contains(fd)) {
      const std::string& p = paths_[fd];
      if (p.ends_with(".new")) flushedNew_ = true;
      if (renamed_ && std::filesystem::path(p) == std::filesystem::path(Exe).parent_path()) FolderFlushedAfterRename = true;
    }
    return rc;
  }
  int renameat(int fd, const char* from, int tofd, const char* to) override {
    int rc = FaultyOs::renameat(fd, from, tofd, to);
    std::lock_guard lock(mu_);
    if (rc == 0 && std::string_view(to) == Exe) {
      renamed_ = true;
      if (!flushedNew_) RenamedUnflushed = true;
    }
    return rc;
  }
  std::string Exe;

 private:
  std::mutex mu_;
  std::map<int, std::string> paths_;
  bool flushedNew_ = false, renamed_ = false;
};

// Every file operation of the swap fails in turn, and the launcher's path always holds one whole
// build: the running one (and the update reports the error) or the published one, flushed and
// executable (and the new launcher runs). The next run finishes the update.
TEST_F(SelfUpdate, FaultAtEveryStepLeavesACompleteLauncher) {
  Launcher l = Publish(published_);
  auto reset = [&] {
    // The launcher started by an earlier run may still be writing its record into the folder.
    for (const char* suffix : {"", ".new", ".old"}) std::filesystem::remove_all(exe_ + suffix);
    WriteText(exe_, "the running launcher");
    WriteText(exe_ + ".new", "left by an earlier failure");
    WriteText(exe_ + ".old", "left by an earlier update");
    host_.clear();
  };
  // One clean run to count the calls of each kind.
  int calls[FaultyOs::kKinds + 1];
  {
    reset();
    SwapWatch watch;
    watch.Exe = exe_;
    Launcher_(exe_);
    auto [restarted, err] = Run(l, watch);
    ASSERT_TRUE(restarted);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(watch.RenamedUnflushed) << "the build was renamed into place before it was flushed";
    EXPECT_TRUE(watch.FolderFlushedAfterRename);
    for (int k = 0; k < FaultyOs::kKinds; ++k) calls[k] = watch.Count(static_cast<FaultyOs::Kind>(k));
    calls[FaultyOs::kKinds] = watch.Links;
    ASSERT_GT(watch.Links, 0);
  }
  for (int k = 0; k <= FaultyOs::kKinds; ++k) {
    const char* kind = k < FaultyOs::kKinds ? FaultyOs::kNames[k] : "link";
    for (int n = 1; n <= calls[k]; ++n) {
      SCOPED_TRACE(fmt::format("{} #{} of {}", kind, n, calls[k]));
      reset();
      {
        SwapWatch watch;
        watch.Exe = exe_;
        if (k < FaultyOs::kKinds) watch.FailNth(static_cast<FaultyOs::Kind>(k), n);
        else watch.FailLinkAt = n;
        Launcher_(exe_);
        auto [restarted, err] = Run(l, watch);
        EXPECT_FALSE(std::filesystem::is_symlink(exe_));
        const std::string now = ReadText(exe_);
        if (now == published_) {
          EXPECT_TRUE(restarted);
          EXPECT_FALSE(watch.RenamedUnflushed);
          EXPECT_EQ(std::filesystem::status(exe_).permissions() & std::filesystem::perms::all,
                    std::filesystem::perms(0755));
        } else {
          EXPECT_EQ(now, "the running launcher");
          EXPECT_FALSE(restarted);
          EXPECT_TRUE(err);
        }
      }
      // Without faults the next start finishes the job.
      if (ReadText(exe_) != published_) {
        Launcher_(exe_);
        auto [restarted, err] = Run(l);
        EXPECT_TRUE(restarted);
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(ReadText(exe_), published_);
      }
    }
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
  store_.Drop(LauncherKey(c.Launcher.Blob.SHA256));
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
