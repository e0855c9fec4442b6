// Every step of an update made to fail in turn: each write, rename, sync, folder creation,
// resize and removal, and a disk that fills up at points along the way. After each failure the
// next run must bring the folder to the release, and must not fetch again what the failed run
// had already fetched and verified.
#include <gtest/gtest.h>

#include "support/faulty_os.h"
#include "update_fixture.h"

namespace et {
namespace {

using namespace fake;
namespace fs = std::filesystem;

// Every regular file below `root`, the state folder left out, with the hash of its content.
std::map<std::string, std::string> GameFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".patch") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = Sum(ReadText(it->path().string()));
  }
  return out;
}

class FaultInjection : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    u_.Workers = 1;  // one chunk at a time, so the Nth call is the same call in every run
    const std::string F1 = Content(10, 6000), F2 = Content(11, 4000);
    // v1 -> v2: a changed file, a file that becomes a folder, a stale file whose content moves,
    // and a new file.
    Install(store_.Publish({store_.AddFile("game.bin", {A, B2}), store_.AddFile("data/x", {C}),
                            store_.AddFile("old.bin", {E})},
                           "1.0"));
    CopyTree(dir_.path(), pristine_.path());
    v2_ = store_.Publish({store_.AddFile("game.bin", {A, D}), store_.AddFile("data/x/in.bin", {C, E}),
                          store_.AddFile("new.bin", {F1, F2})},
                         "2.0");
    want_ = {{"game.bin", Sum(A + D)}, {"data/x/in.bin", Sum(C + E)}, {"new.bin", Sum(F1 + F2)}};
    needed_ = 3;  // D, F1, F2
  }

  // The game folder as v1 left it.
  void Reset() {
    fs::remove_all(dir_.path());
    CopyTree(pristine_.path(), dir_.path());
  }

  // Runs the update to v2 under `inject`, then once more without faults, and checks that the
  // second run converged without fetching again what the first had verified. Counts the fault
  // when it was hit, and as survived when every check held.
  void FailThenRecover(const std::function<void(FaultyOs&)>& inject, const std::string& what) {
    SCOPED_TRACE(what);
    const int failuresBefore = Failures();
    Reset();
    int before = Chunks();
    bool fired, reachedInstall = false;
    {
      FaultyOs faults;
      inject(faults);
      progress_.clear();
      (void)Run(v2_, faults);
      fired = faults.Fired();
      for (const Progress& p : progress_.all()) reachedInstall |= p.Stage == Stage::Install;
    }
    int first = Chunks() - before;
    auto [r, err] = Run(v2_);
    EXPECT_FALSE(err) << err.message();
    auto files = GameFiles(dir_.path());
    // A stale file whose removal failed is left behind, as any failed removal of a stale file is.
    if (files.contains("old.bin") && !want_.contains("old.bin")) {
      EXPECT_EQ(files["old.bin"], Sum(E));
      files.erase("old.bin");
    }
    EXPECT_EQ(files, want_);
    EXPECT_TRUE(u_.UpToDate(v2_));
    int second = Chunks() - before - first;
    // One chunk may be cut in flight by the fault; nothing complete is fetched twice.
    EXPECT_LE(first + second, needed_ + 1) << first << " then " << second;
    if (reachedInstall) {
      EXPECT_EQ(second, 0) << "every chunk was verified before the fault";
    }
    injected_ += fired;
    survived_ += fired && Failures() == failuresBefore;
  }

  static int Failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

  TempDir pristine_;
  Channel v2_;
  std::map<std::string, std::string> want_;
  int needed_ = 0;
  int injected_ = 0, survived_ = 0;
};

TEST_F(FaultInjection, EveryCallOfAnUpdateCanFailAndTheNextRunConverges) {
  int calls[FaultyOs::kKinds];
  int64_t written = 0;
  {
    Reset();
    FaultyOs counting;
    ASSERT_FALSE(Run(v2_, counting).Error);
    for (int k = 0; k < FaultyOs::kKinds; ++k) calls[k] = counting.Count(static_cast<FaultyOs::Kind>(k));
    written = counting.Written();
  }
  for (int k = 0; k < FaultyOs::kKinds; ++k) {
    auto kind = static_cast<FaultyOs::Kind>(k);
    EXPECT_GT(calls[k], 0) << FaultyOs::kNames[k];
    for (int n = 1; n <= calls[k]; ++n) {
      FailThenRecover([&](FaultyOs& f) { f.FailNth(kind, n); },
                      fmt::format("{} #{} of {}", FaultyOs::kNames[k], n, calls[k]));
    }
  }
  // A disk that fills up at points spread over everything the update writes.
  for (int step = 0; step <= 8; ++step) {
    int64_t room = written * step / 8;
    FailThenRecover([&](FaultyOs& f) { f.DiskFullAfter(room); }, fmt::format("disk full after {} bytes", room));
  }
  RecordProperty("faults_injected", injected_);
  RecordProperty("faults_survived", survived_);
  std::printf("faults injected: %d, survived: %d\n", injected_, survived_);
  EXPECT_EQ(survived_, injected_);
}

}  // namespace
}  // namespace et
