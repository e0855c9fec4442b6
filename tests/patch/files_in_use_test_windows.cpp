// A game file held open by a running program while an update replaces it, the way Windows
// refuses it: the update stops with the files-in-use error, loses nothing, and once the file is
// let go the next run finishes without fetching again what the first had fetched.
#include <memory>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

// First: the HTTP server's header brings Winsock in before <windows.h> may.
#include "update_fixture.h"
#include "support/held_file_windows.h"

namespace et {
namespace {

using namespace fake;

using FilesInUse = Pipeline;

// The chunk keys the store was asked for, from request `from` on.
std::set<std::string> ChunkRequests(FakeStore& store, size_t from) {
  std::set<std::string> out;
  auto seen = store.Requests();
  for (size_t i = from; i < seen.size(); ++i)
    if (seen[i].Key.starts_with("chunks/")) out.insert(seen[i].Key);
  return out;
}

TEST_F(FilesInUse, AHeldGameFileStopsTheUpdateAndTheNextRunFinishesIt) {
  const struct {
    const char* What;
    DWORD Share;
    bool FromTheStart;  // held before the update starts, or once it fetches its first chunk
  } cases[] = {
      {"no sharing at all, held from the start", 0, true},
      {"read sharing only, taken during the download", FILE_SHARE_READ, false},
      {"read and write sharing, taken during the download", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
  };
  const std::string F = Content(20, 4000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    store_.SetHook(nullptr);
    Channel v1 = store_.Publish({store_.AddFile("game.exe", {A, B2}), store_.AddFile("data/a.pak", {C}),
                                 store_.AddFile("keep.bin", {E})},
                                "1.0");
    Install(v1);
    Channel v2 = store_.Publish({store_.AddFile("game.exe", {A, D}), store_.AddFile("data/a.pak", {C, F}),
                                 store_.AddFile("keep.bin", {E})},
                                "2.0", At("2025-03-02T18:00:00Z"));
    const std::string exe = localPath(u_, "game.exe");

    std::mutex mu;
    std::unique_ptr<HeldFile> held;
    if (c.FromTheStart) held = std::make_unique<HeldFile>(exe, c.Share);
    else
      store_.SetHook([&](const std::string& key, httplib::Response&) {
        std::lock_guard lock(mu);
        if (key.starts_with("chunks/") && !held) held = std::make_unique<HeldFile>(exe, c.Share);
        return false;
      });
    const size_t before = store_.Requests().size();
    auto [r, err] = Run(v2);
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(held && held->ok()) << "the game file could not be held";
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrFilesInUse)) << err.message();
    EXPECT_TRUE(err.message().starts_with(ErrFilesInUse.message() + " (game.exe : ")) << err.message();
    // Every other file is whole, of one release or the other; the old release is still the one
    // recorded.
    const std::string pak = Game("data/a.pak");
    EXPECT_TRUE(pak == C || pak == C + F) << pak.size() << " bytes";
    EXPECT_EQ(Game("keep.bin"), E);
    EXPECT_EQ(u_.Installed().first.Version, "1.0");
    const auto firstFetched = ChunkRequests(store_, before);

    store_.SetHook(nullptr);
    held.reset();  // before it is read: a file held with no sharing cannot be
    EXPECT_EQ(ReadText(exe), A + B2) << "the held file is the old release's, whole";
    const size_t middle = store_.Requests().size();
    Install(v2);
    EXPECT_EQ(Game("game.exe"), A + D);
    EXPECT_EQ(Game("data/a.pak"), C + F);
    EXPECT_TRUE(u_.UpToDate(v2));
    for (const std::string& key : ChunkRequests(store_, middle))
      EXPECT_FALSE(firstFetched.contains(key)) << key << " fetched again";
  }
}

}  // namespace
}  // namespace et
