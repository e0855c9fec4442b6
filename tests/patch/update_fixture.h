// The update pipeline's test fixture: an Updater on a temporary game folder, fed by the
// in-memory store, with its progress reports recorded.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "support/fake_store.h"
#include "support/state_paths.h"
#include "patch/updater.h"

namespace et {

// Chunk contents used across the tests: distinct, of assorted sizes.
inline const std::string A = fake::Content(1, 9000), B2 = fake::Content(2, 5000), C = fake::Content(3, 12000),
                         D = fake::Content(4, 7000), E = fake::Content(5, 3000);

class Progresses {
 public:
  std::function<void(const Progress&)> fn() {
    return [this](const Progress& p) {
      std::lock_guard lock(mu_);
      got_.push_back(p);
    };
  }
  std::vector<Progress> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }
  // (stage, total) of every stage start, in order.
  std::vector<std::pair<std::string, int64_t>> starts() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const Progress& p : all())
      if (p.Done == 0 && (out.empty() || out.back() != std::pair(std::string(StageName(p.Stage)), p.Total)))
        out.emplace_back(StageName(p.Stage), p.Total);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Progress> got_;
};

inline FileInfo ReadFileInfo(const std::string& path) { return Stat(path).value(); }

inline int64_t Stored(const File& f, size_t i) { return f.Chunks.at(i).Stored; }

inline void ExpectReport(const Report& r, int changed, int removed, int64_t downloaded, int64_t reused) {
  EXPECT_EQ(r.Changed, changed);
  EXPECT_EQ(r.Removed, removed);
  EXPECT_EQ(r.Downloaded, downloaded);
  EXPECT_EQ(r.Reused, reused);
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { Configure(u_, dir_.path(), progress_); }

  void Configure(Updater& u, const std::string& dir, Progresses& p) {
    u.Feed = store_.Feed();
    u.Channel = "live";
    u.Dir = dir;
    u.PublicKey = store_.PublicKey();
    u.HTTP = http_;
    u.Workers = 2;
    u.OnProgress = p.fn();
  }

  UpdateResult Run(const Channel& c, bool repair = false) { return u_.Update(ctx_, c, repair); }
  // The same with every file call of the update through `files`.
  UpdateResult Run(const Channel& c, FileCalls& files) {
    u_.Files = &files;
    auto got = u_.Update(ctx_, c, false);
    u_.Files = &SystemFileCalls();
    return got;
  }
  // Runs an update that must succeed.
  Report Install(const Channel& c, bool repair = false) {
    auto [r, err] = Run(c, repair);
    EXPECT_FALSE(err) << err.message();
    return r;
  }
  std::string Game(const std::string& p) { return ReadText(localPath(u_, p)); }
  int Chunks() { return store_.CountPrefix("chunks/"); }

  fake::FakeStore store_;
  // Declared after the store: its connections close before the server stops.
  std::shared_ptr<HttpClient> http_ = std::make_shared<HttpClient>();
  TempDir dir_;
  Progresses progress_;
  Updater u_;
  Context ctx_ = Context::Background();
};

}  // namespace et
