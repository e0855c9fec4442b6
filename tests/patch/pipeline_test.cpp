#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "update_fixture.h"
#include "support/file_time.h"  // after the HTTP server's header

namespace et {
namespace {

using namespace fake;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(Pipeline, FreshInstallThenNothingToDo) {
  File game = store_.AddFile("game.bin", {A, B2});
  File pak = store_.AddFile("data/maps/a.pak", {C});
  File empty = store_.AddFile("data/empty.txt", {});
  Channel c = store_.Publish({game, pak, empty});

  Report r = Install(c);
  const int64_t total = game.Size + pak.Size;
  const int64_t stored = Stored(game, 0) + Stored(game, 1) + Stored(pak, 0);
  ExpectReport(r, 3, 0, stored, 0);
  EXPECT_EQ(Game("game.bin"), A + B2);
  EXPECT_EQ(Game("data/maps/a.pak"), C);
  EXPECT_EQ(Game("data/empty.txt"), "");
  EXPECT_FALSE(Exists(stateDir(u_) + "/staging"));
#ifndef _WIN32  // Windows files have no permission bits
  // The release's program can be started; its data files are not executable.
  EXPECT_EQ(fs::status(localPath(u_, "game.bin")).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(localPath(u_, "data/maps/a.pak")).permissions() & fs::perms::all, fs::perms(0644));
#endif

  using Start = std::pair<std::string, int64_t>;
  EXPECT_EQ(progress_.starts(), (std::vector<Start>{{"check", 0}, {"check", total}, {"download", stored}, {"install", total}}));
  auto all = progress_.all();
  ASSERT_GE(all.size(), 2u);
  for (const Progress& p : {all[all.size() - 2], all.back()}) {  // the last add, then the final flush
    EXPECT_EQ(p.Stage, Stage::Install);
    EXPECT_EQ(p.Done, total);
    EXPECT_EQ(p.Total, total);
  }

  EXPECT_TRUE(u_.UpToDate(c));
  auto [state, ok] = u_.Installed();
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.Version, "1.0");
  EXPECT_EQ(state.Executable, "game.bin");
  ASSERT_TRUE(state.Files);
  EXPECT_EQ(state.Files->size(), 3u);
  EXPECT_EQ(state.Files->at("data/maps/a.pak").SHA256, pak.SHA256);

  // Everything passes the fast check: nothing is read, rebuilt or fetched. A program that lost
  // its executable bits (installed by an older build) gets them back.
#ifndef _WIN32
  fs::permissions(localPath(u_, "game.bin"), fs::perms(0644));
#endif
  int before = Chunks();
  ExpectReport(Install(c), 0, 0, 0, 0);
  EXPECT_EQ(Chunks(), before);
#ifndef _WIN32
  EXPECT_EQ(fs::status(localPath(u_, "game.bin")).permissions() & fs::perms::all, fs::perms(0755));
#endif
}

#ifndef _WIN32  // Windows sets no such limit on a process's handles
// A game of more files than the process may hold open at once: handles are opened on demand,
// never one per file for the whole update.
TEST_F(Pipeline, InstallsMoreFilesThanTheProcessMayHoldOpen) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<File> files;
  for (int i = 0; i < 300; ++i) {
    std::string name = "data/f" + std::to_string(i) + ".txt";
    files.push_back(store_.AddFile(name, {"content of " + name}));
  }
  Channel c = store_.Publish(files);

  struct rlimit low = saved;
  low.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto [r, err] = Run(c);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.Changed, 300);
  EXPECT_EQ(Game("data/f299.txt"), "content of data/f299.txt");

  // A repair reads every one of them back as a source and a check.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto [r2, err2] = Run(c, true);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(r2.Changed, 0);
}
#endif

// The manifest's limit is the caller's to set: a manifest one byte over it is refused before the
// game folder changes, and one of exactly the limit is installed.
TEST_F(Pipeline, ManifestLargerThanTheLimitIsRefused) {
  File a = store_.AddFile("a.bin", {A});
  Channel c = store_.Publish({a});
  u_.Limits.ManifestBytes = c.Manifest.Size - 1;
  auto [r, err] = Run(c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("réponse trop grande"), std::string::npos) << err.message();
  EXPECT_FALSE(Exists(localPath(u_, "a.bin")));
  EXPECT_FALSE(u_.Installed().second);

  u_.Limits.ManifestBytes = c.Manifest.Size;
  ExpectReport(Install(c), 1, 0, Stored(a, 0), 0);
}

TEST_F(Pipeline, UpdateCopiesLocalChunksAndFetchesOnlyNewOnes) {
  File keep = store_.AddFile("keep.bin", {E});
  Install(store_.Publish({store_.AddFile("a.bin", {A, B2}), store_.AddFile("b.bin", {C}), keep}));

  // a.bin changes its second chunk in place (same size); b.bin moves; keep.bin stays.
  const std::string edit = fake::Content(40, B2.size());
  File a2 = store_.AddFile("a.bin", {A, edit});
  Channel v2 = store_.Publish({a2, store_.AddFile("moved/b.bin", {C}), keep}, "2.0");
  int before = Chunks();
  progress_.clear();
  Report r = Install(v2);
  ExpectReport(r, 2, 1, Stored(a2, 1), static_cast<int64_t>(A.size() + C.size()));
  // The installed record tells a.bin holds the old release: it is rebuilt without being hashed.
  EXPECT_EQ(progress_.starts().front(), (std::pair<std::string, int64_t>("check", 0)));
  EXPECT_EQ(Chunks() - before, 1);
  EXPECT_EQ(store_.Count(ChunkKey(Sum(edit))), 1);
  EXPECT_EQ(Game("a.bin"), A + edit);
  EXPECT_EQ(Game("moved/b.bin"), C);
  EXPECT_EQ(Game("keep.bin"), E);
  EXPECT_FALSE(Exists(localPath(u_, "b.bin")));
  EXPECT_EQ(u_.Installed().first.Version, "2.0");
}

// Assembly places chunks on several threads; what it hands the download must still be what one
// thread walking the rebuild list finds: each missing chunk once, in order of first need, and
// every copy counted, with big.bin on one thread and the small files on the others.
TEST_F(Pipeline, AssemblyOnEveryCoreFindsWhatOneThreadWould) {
  auto piece = [](uint32_t seed, size_t n) { return Content(seed, n); };
  std::vector<std::string> big;
  for (uint32_t i = 0; i < 24; ++i) big.push_back(piece(1000 + i, 512 << 10));
  std::vector<File> v1{store_.AddFile("big.bin", big)};
  for (uint32_t i = 0; i < 20; ++i)
    v1.push_back(store_.AddFile("f" + std::to_string(i), {piece(200 + i, 3000), piece(300 + i, 2000)}));
  Install(store_.Publish(v1));

  // Every file changes size, so all are rebuilt in manifest order. Each keeps its first chunk,
  // takes its neighbour's second, and gets a new one; three also share one new chunk.
  const std::string shared = piece(999, 4000), inserted = piece(998, 5000);
  std::vector<std::string> bigV2(big.begin(), big.begin() + 12);
  bigV2.push_back(inserted);
  bigV2.insert(bigV2.end(), big.begin() + 12, big.end());
  std::vector<File> v2{store_.AddFile("big.bin", bigV2)};
  std::vector<std::string> wantKeys{ChunkKey(Sum(inserted))};
  int64_t wantReused = static_cast<int64_t>(big.size()) * (512 << 10);
  for (uint32_t i = 0; i < 20; ++i) {
    std::vector<std::string> pieces{piece(200 + i, 3000), piece(400 + i, 1000), piece(300 + (i + 1) % 20, 2000)};
    wantKeys.push_back(ChunkKey(Sum(pieces[1])));
    if (i % 4 == 3) {
      pieces.push_back(shared);
      if (i == 3) wantKeys.push_back(ChunkKey(Sum(shared)));
    }
    wantReused += 5000;
    v2.push_back(store_.AddFile("f" + std::to_string(i), pieces));
  }
  u_.Workers = 1;
  size_t before = store_.Requests().size();
  Report r = Install(store_.Publish(v2, "2.0"));
  EXPECT_EQ(r.Reused, wantReused);
  std::vector<std::string> keys;
  auto seen = store_.Requests();
  for (size_t i = before; i < seen.size(); ++i)
    if (seen[i].Key.starts_with("chunks/")) keys.push_back(seen[i].Key);
  EXPECT_EQ(keys, wantKeys);
  for (const File& f : v2) EXPECT_EQ(DigestOf(Game(f.Path)), f.SHA256) << f.Path;
}

TEST_F(Pipeline, OnlyARepairFindsAFileAlteredInPlace) {
  File a = store_.AddFile("a.bin", {A, B2});
  Channel c = store_.Publish({a, store_.AddFile("b.bin", {C})});
  Install(c);

  // Same size, same modification time, one byte different in the second chunk.
  std::string altered = A + B2;
  altered[A.size() + 10] ^= 1;
  RewriteKeepingTime(localPath(u_, "a.bin"), altered);

  // b.bin only looks touched: it is hashed, kept, and recorded with its new time.
  const fs::path b = localPath(u_, "b.bin");
  fs::last_write_time(b, fs::last_write_time(b) - 1h);
  const int64_t touched = ReadFileInfo(b.string()).MtimeNs;

  int before = Chunks();
  progress_.clear();
  ExpectReport(Install(c), 0, 0, 0, 0);
  EXPECT_EQ(Game("a.bin"), altered);
  EXPECT_EQ(Chunks(), before);
  EXPECT_EQ(progress_.starts().front(), (std::pair<std::string, int64_t>("check", C.size())));
  EXPECT_EQ(u_.Installed().first.Files->at("b.bin").ModTime, touched);

  // The intact first chunk is copied from the damaged file itself.
  ExpectReport(Install(c, true), 1, 0, Stored(a, 1), static_cast<int64_t>(A.size()));
  EXPECT_EQ(Game("a.bin"), A + B2);
  EXPECT_EQ(Chunks() - before, 1);
}

// A file whose record holds is copied from without checking each chunk: the rebuilt file's
// hash covers it. When the record lied (changed under the same size and time), the rebuilt file
// comes out wrong; its chunks are then checked one by one and only the wrong one is fetched.
// Both a file of many chunks and a file of one (whose hash is its chunk's) are caught.
TEST_F(Pipeline, ACopyFromAFileWhoseRecordLiedIsCaughtAndOnlyItsWrongChunkFetched) {
  File keep = store_.AddFile("keep.bin", {D, E});
  Install(store_.Publish({store_.AddFile("a.bin", {A, B2, C}), keep}));
  auto alter = [&](const std::string& rel, std::string content, size_t at) {
    content[at] ^= 1;
    RewriteKeepingTime(localPath(u_, rel), content);
    return content;
  };
  alter("a.bin", A + B2 + C, A.size() + 7);  // in B2
  const std::string keptAltered = alter("keep.bin", D + E, 5);  // in D

  const std::string edit = fake::Content(41, C.size());
  File a2 = store_.AddFile("a.bin", {A, B2, edit});
  File copy = store_.AddFile("copy.bin", {D});
  int before = Chunks();
  Report r = Install(store_.Publish({a2, keep, copy}, "2.0"));
  EXPECT_EQ(r.Downloaded, Stored(a2, 1) + Stored(a2, 2) + Stored(copy, 0));
  EXPECT_EQ(Chunks() - before, 3);
  EXPECT_EQ(store_.Count(ChunkKey(Sum(B2))), 2);  // the install of 1.0, then this one
  EXPECT_EQ(Game("a.bin"), A + B2 + edit);
  EXPECT_EQ(Game("copy.bin"), D);
  EXPECT_EQ(Game("keep.bin"), keptAltered);  // trusted as recorded: only a repair hashes it
  EXPECT_EQ(u_.Installed().first.Version, "2.0");
}

// The same when the copied chunk is a whole rebuilt file: its file hash is taken from the bytes,
// not from the chunk's name.
TEST_F(Pipeline, AWholeFileCopiedFromAFileWhoseRecordLiedIsCaughtToo) {
  File one = store_.AddFile("one.bin", {D});
  Install(store_.Publish({one}));
  std::string altered = D;
  altered[11] ^= 1;
  RewriteKeepingTime(localPath(u_, "one.bin"), altered);

  File copy = store_.AddFile("copy.bin", {D});
  Install(store_.Publish({one, copy}, "2.0"));
  EXPECT_EQ(Game("copy.bin"), D);
  EXPECT_EQ(store_.Count(ChunkKey(Sum(D))), 2);
}

// A file of another length than listed still gives the chunks it holds whole: a pak cut short
// or written past its end is repaired from itself, fetching only what it lost.
TEST_F(Pipeline, ARepairReusesWhatAFileOfTheWrongLengthStillHolds) {
  File a = store_.AddFile("a.bin", {A, B2, C});
  File b = store_.AddFile("b.bin", {D, E});
  Channel c = store_.Publish({a, b});
  Install(c);
  fs::resize_file(localPath(u_, "a.bin"), A.size() + B2.size() + 100);  // C cut short
  WriteText(localPath(u_, "b.bin"), D + E + "more");                     // written past its end

  int before = Chunks();
  ExpectReport(Install(c, true), 2, 0, Stored(a, 2), static_cast<int64_t>(A.size() + B2.size() + D.size() + E.size()));
  EXPECT_EQ(Chunks() - before, 1);
  EXPECT_EQ(Game("a.bin"), A + B2 + C);
  EXPECT_EQ(Game("b.bin"), D + E);
}

TEST_F(Pipeline, AChunkNeededTwiceIsFetchedOnce) {
  File a = store_.AddFile("a.bin", {A, B2, A});
  ExpectReport(Install(store_.Publish({a})), 1, 0, Stored(a, 0) + Stored(a, 1), 0);
  EXPECT_EQ(Game("a.bin"), A + B2 + A);
  EXPECT_EQ(store_.Count(ChunkKey(Sum(A))), 1);
}

// A chunk fetched whole is hashed once, as part of its files; a body that decodes to the right
// length but the wrong bytes is found by the file's hash, then fetched again and checked alone.
TEST_F(Pipeline, AWellFormedWrongChunkIsFoundByItsFileAndFetchedAgain) {
  const struct {
    const char* Name;
    std::vector<std::vector<std::string>> Files;  // the pieces of each file
    int WrongTimes;                               // answers of B2's key with other bytes
  } cases[] = {
      {"in the middle of a file", {{A, B2, C}}, 1},
      {"a file of one chunk", {{B2}, {A, C}}, 1},
      {"in two files", {{A, B2}, {B2}, {C}}, 1},
      {"every time", {{A, B2, C}}, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FakeStore store;
    TempDir dir;
    Progresses progress;
    Updater u;
    Configure(u, dir.path(), progress);
    // A store of its own per case, for its request counts, and a client closed before it.
    u.Feed = store.Feed();
    u.HTTP = std::make_shared<HttpClient>();
    u.Limits.RetryPause = 1ms;
    std::vector<File> files;
    for (size_t i = 0; i < c.Files.size(); ++i) files.push_back(store.AddFile(fmt::format("f{}.bin", i), c.Files[i]));
    Channel release = store.Publish(files);
    const std::string key = ChunkKey(Sum(B2));
    std::string other = Content(9, B2.size());
    std::string z(ZSTD_compressBound(other.size()), '\0');
    z.resize(ZSTD_compress(z.data(), z.size(), other.data(), other.size(), 3));
    std::atomic<int> wrong{0};
    store.SetHook([&](const std::string& k, httplib::Response& res) {
      if (k != key || wrong >= c.WrongTimes) return false;
      ++wrong;
      res.set_content(z, "application/octet-stream");
      return true;
    });
    int64_t stored = 0;
    std::set<std::string> seen;
    for (const File& f : files)
      for (const Chunk& ch : f.Chunks)
        if (seen.insert(ch.Hash.Hex()).second) stored += ch.Stored;
    int64_t b2Stored = 0;
    for (const File& f : files)
      for (const Chunk& ch : f.Chunks)
        if (ch.Hash == DigestOf(B2)) b2Stored = ch.Stored;

    auto [r, err] = u.Update(ctx_, release, false);
    if (c.WrongTimes > 1) {
      // Checked on its own the second time, it fails like any chunk that never comes right; what
      // was right stays in the staging area, and the next run fetches only that chunk.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), fmt::format("morceau {} : contenu altéré", Sum(B2).substr(0, 12)));
      EXPECT_FALSE(u.Installed().second);
      store.SetHook(nullptr);
      auto [r2, err2] = u.Update(ctx_, release, false);
      ASSERT_FALSE(err2) << err2.message();
      EXPECT_EQ(r2.Downloaded, b2Stored);
      EXPECT_EQ(store.CountPrefix("chunks/"), static_cast<int>(seen.size()) + 1 + u.Limits.ChunkAttempts);
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(r.Downloaded, stored + b2Stored);
      EXPECT_EQ(store.Count(key), 2);
      EXPECT_EQ(store.CountPrefix("chunks/"), static_cast<int>(seen.size()) + 1);
    }
    for (size_t i = 0; i < c.Files.size(); ++i) {
      std::string want;
      for (const std::string& piece : c.Files[i]) want += piece;
      EXPECT_EQ(ReadText(localPath(u, files[i].Path)), want) << files[i].Path;
    }
  }
}

TEST_F(Pipeline, DownloadsWithAtMostWorkersChunksInFlight) {
  std::vector<std::string> pieces;
  std::string whole;
  for (uint32_t i = 0; i < 16; ++i) {
    pieces.push_back(Content(100 + i, 1000 + 37 * i));
    whole += pieces.back();
  }
  Channel c = store_.Publish({store_.AddFile("big.bin", pieces)});
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0, most = 0, want = 0;
  // Each request waits (briefly) until the expected number run at once, so the peak is reached.
  store_.SetHook([&](const std::string& key, httplib::Response&) {
    if (!key.starts_with("chunks/")) return false;
    std::unique_lock lock(mu);
    most = std::max(most, ++inflight);
    cv.notify_all();
    cv.wait_for(lock, 2s, [&] { return most >= want; });
    --inflight;
    return false;
  });
  for (int workers : {1, 3, 0, -1}) {
    SCOPED_TRACE(workers);
    {
      std::lock_guard lock(mu);
      want = workers < 1 ? 8 : workers;
      most = 0;
    }
    fs::remove_all(stateDir(u_));
    fs::remove(localPath(u_, "big.bin"));
    u_.Workers = workers;
    size_t before = store_.Requests().size();
    Install(c);
    EXPECT_EQ(Game("big.bin"), whole);
    std::lock_guard lock(mu);
    EXPECT_EQ(most, want);
    if (workers == 1) {  // one after the other, in file order
      std::vector<std::string> keys, wantKeys;
      auto seen = store_.Requests();
      for (size_t i = before; i < seen.size(); ++i)
        if (seen[i].Key.starts_with("chunks/")) keys.push_back(seen[i].Key);
      for (const auto& p : pieces) wantKeys.push_back(ChunkKey(Sum(p)));
      EXPECT_EQ(keys, wantKeys);
    }
  }
}

// Retry pauses of 1 and 2 units, with a unit of 20 ms. Two updates into two folders run side by side.
TEST_F(Pipeline, AChunkIsTriedThreeTimes) {
  u_.Limits.RetryPause = 20ms;
  const std::string flakyKey = ChunkKey(Sum(A)), missingKey = ChunkKey(Sum(C));
  File flaky = store_.AddFile("flaky.bin", {A});
  Channel flakyRelease = store_.Publish({flaky});
  File withMissing = store_.AddFile("missing.bin", {C});
  Channel missingRelease = store_.Publish({store_.AddFile("first.bin", {B2}), withMissing}, "2.0");
  store_.Drop(missingKey);
  store_.SetHook([&](const std::string& key, httplib::Response& res) {
    if (key != flakyKey || store_.Count(flakyKey) > 2) return false;
    res.status = 503;
    return true;
  });

  TempDir other;
  Progresses otherProgress;
  Updater u2;
  Configure(u2, other.path(), otherProgress);
  u2.Limits.RetryPause = 20ms;
  auto missing = std::async(std::launch::async, [&] { return u2.Update(ctx_, missingRelease, false); });

  auto start = std::chrono::steady_clock::now();
  auto [r, err] = Run(flakyRelease);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms) << "the pauses of 1 and 2 units come before the attempts";
  ASSERT_FALSE(err) << err.message();
  ExpectReport(r, 1, 0, Stored(flaky, 0), 0);
  EXPECT_EQ(store_.Count(flakyKey), 3);
  EXPECT_EQ(Game("flaky.bin"), A);
  int64_t downloaded = 0;
  for (const Progress& p : progress_.all())
    if (p.Stage == Stage::Download) downloaded = std::max(downloaded, p.Done);
  EXPECT_EQ(downloaded, Stored(flaky, 0));

  auto [r2, err2] = missing.get();
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message(), missingKey + " : HTTP 404");
  EXPECT_EQ(err2.code(), ErrorKind::HttpStatus);
  EXPECT_EQ(err2.status(), 404);
  ExpectReport(r2, 0, 0, 0, 0);
  EXPECT_EQ(store_.Count(missingKey), 3);
  EXPECT_FALSE(Exists(localPath(u2, "first.bin")));
  EXPECT_FALSE(u2.Installed().second);
}

TEST_F(Pipeline, ACancelledDownloadKeepsWhatItWroteForTheNextRun) {
  u_.Workers = 1;  // chunks go out one after the other: A, then B2 (stalls), then C
  File a = store_.AddFile("a.bin", {A, B2, C});
  Channel c = store_.Publish({a});
  const std::string stallKey = ChunkKey(Sum(B2));
  store_.SetHook([&](const std::string& key, httplib::Response&) {
    if (key == stallKey) store_.Stall();
    return false;
  });

  Context ctx = ctx_.Child();
  auto run = std::async(std::launch::async, [&] { return u_.Update(ctx, c, false); });
  for (int i = 0; i < 500 && store_.Count(stallKey) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store_.Count(stallKey), 1);
  auto cancelled = std::chrono::steady_clock::now();
  ctx.Cancel();
  auto [r, err] = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s);
  EXPECT_TRUE(IsCancellation(err)) << err.message();
  ExpectReport(r, 0, 0, 0, 0);
  EXPECT_FALSE(Exists(localPath(u_, "a.bin")));
  std::string staged = ReadText(stagingPath(u_, "a.bin"));
  ASSERT_EQ(staged.size(), static_cast<size_t>(a.Size));
  EXPECT_EQ(staged.substr(0, A.size()), A);

  // The next run keeps the chunk in place: it is neither fetched again nor counted as reused.
  store_.SetHook(nullptr);
  store_.Unstall();
  ExpectReport(Install(c), 1, 0, Stored(a, 1) + Stored(a, 2), 0);
  EXPECT_EQ(Game("a.bin"), A + B2 + C);
  EXPECT_EQ(store_.Count(ChunkKey(Sum(A))), 1);
  EXPECT_EQ(store_.Count(ChunkKey(Sum(C))), 1);
}

TEST_F(Pipeline, ARebuiltFileThatDoesNotHashRightIsDroppedBeforeAnythingMoves) {
  File good = store_.AddFile("good.bin", {A});
  File bad = store_.AddFile("bad.bin", {B2});  // its chunk is right, the file hash is not
  bad.SHA256 = DigestOf("something else");
  auto [r, err] = Run(store_.Publish({good, bad}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "bad.bin : fichier reconstruit altéré, relancer la mise à jour");
  ExpectReport(r, 0, 0, Stored(good, 0) + Stored(bad, 0), 0);
  EXPECT_FALSE(Exists(localPath(u_, "good.bin")));
  EXPECT_FALSE(Exists(stagingPath(u_, "bad.bin")));
  EXPECT_EQ(ReadText(stagingPath(u_, "good.bin")), A);
  EXPECT_FALSE(u_.Installed().second);
}

TEST_F(Pipeline, RemovesFilesTheNewVersionNoLongerLists) {
  File keep = store_.AddFile("keep.bin", {C});
  Install(store_.Publish({store_.AddFile("Data/a.bin", {A}), store_.AddFile("old.bin", {B2}),
                          store_.AddFile("gone.bin", {D}), keep}));
  fs::remove(localPath(u_, "gone.bin"));  // deleted by the player: skipped, not counted

  // "Data" became "data": only the letter case changed, so the old file is not stale.
  File added = store_.AddFile("new.bin", {E});
  Channel v2 = store_.Publish({store_.AddFile("data/a.bin", {A}), keep, added}, "2.0");
#ifdef _WIN32
  // A Windows folder ignores letter case: "data/a.bin" is the file "Data/a.bin", already right.
  ExpectReport(Install(v2), 1, 1, Stored(added, 0), 0);
#else
  ExpectReport(Install(v2), 2, 1, Stored(added, 0), static_cast<int64_t>(A.size()));
#endif
  EXPECT_FALSE(Exists(localPath(u_, "old.bin")));
  EXPECT_EQ(Game("Data/a.bin"), A);
  EXPECT_EQ(Game("data/a.bin"), A);

  // A manifest with no files removes every file of the previous one.
  Channel empty = store_.Publish({}, "3.0");
  ExpectReport(Install(empty), 0, 3, 0, 0);
  for (const char* p : {"data/a.bin", "keep.bin", "new.bin"}) EXPECT_FALSE(Exists(localPath(u_, p))) << p;
  EXPECT_TRUE(u_.UpToDate(empty));
  auto state = u_.Installed().first;
  ASSERT_TRUE(state.Files);
  EXPECT_TRUE(state.Files->empty());
}

TEST_F(Pipeline, RefusesAManifestThatIsMissingAlteredOrUnreadable) {
  File a = store_.AddFile("a.bin", {A});
  Channel good = store_.Publish({a});
  const std::string notJSON = "not a manifest";
  store_.Put(ManifestKey(Sum(notJSON)), notJSON);
  const std::string forged = Sum("forged");  // serves a good manifest under a name it does not hash to
  store_.Put(ManifestKey(forged), EncodeManifest(Manifest{"1.0", {a}}));
  File outside = a;
  outside.Path = "../a.bin";
  const std::string refused = EncodeManifest(Manifest{"1.0", {outside}});
  store_.Put(ManifestKey(Sum(refused)), refused);
  // Every file of it can be built, but "a" can never be placed once "a/b" is.
  File below = store_.AddFile("a/b", {B2});
  File above = store_.AddFile("a", {A});
  const std::string unplaceable = EncodeManifest(Manifest{"1.0", {below, above, a}});
  store_.Put(ManifestKey(Sum(unplaceable)), unplaceable);
  const struct {
    const char* Name;
    std::string Hash;
    std::string WantPrefix;
  } cases[] = {
      {"missing", Sum("nowhere"), ManifestKey(Sum("nowhere")) + " : HTTP 404"},
      {"altered", forged, "manifeste altéré"},
      {"unreadable", Sum(notJSON), "manifeste illisible : "},
      {"refused path", Sum(refused), "chemin refusé dans le manifeste : "},
      {"a file where another one's folder goes", Sum(unplaceable), "fichier et dossier à la fois dans le manifeste : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Channel ch = good;
    ch.Manifest.SHA256 = c.Hash;
    auto [r, err] = Run(ch);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.WantPrefix)) << err.message();
    ExpectReport(r, 0, 0, 0, 0);
  }
  // Only the update's lock was taken: no state, no staged manifest, no staging, no game file.
  for (const auto& e : fs::directory_iterator(stateDir(u_))) EXPECT_EQ(e.path().filename(), "lock");
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename(), ".patch");
}

}  // namespace
}  // namespace et
