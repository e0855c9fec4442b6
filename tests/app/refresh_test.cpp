/*
 * Drives the controller's refresh and repair against the test store and checks the phases shown,
 * the sentence given to the player and the files left behind. The table test prepares a store and
 * an install for each row, runs one refresh and waits for the tasks it started. Later tests stall
 * the store from a hook to hold a refresh midway while the test retries or shuts down. The plain
 * tests cover the wording of errors and durations.
 */
#include <chrono>
#include <functional>
#include <thread>

#include "app_fixture.h"
#include "support/cases.h"
#include "base/files/paths.h"

namespace et {
namespace {

using support::PrintTo;  // parameter rows show their names in test output

using namespace std::chrono_literals;

// Waits until `done` holds (or 20 s).
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (done()) return true;
  // Asked once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return done();
}

// The default manifest is not a real hash, so it matches nothing that is published; a row that
// wants an up-to-date install passes the published one.
State InstalledState(const std::string& version, const std::string& manifest = "0000") {
  State s;
  s.Version = version;
  s.Channel = "live";
  s.Published = fake::At("2025-01-01T00:00:00Z");
  s.Manifest = manifest;
  s.Executable = "game.bin";
  return s;
}

// Phases holds each phase once, in the order first seen. Message, CanPlay and Installed are
// compared with the last event only. CanPlay can be true while Installed is empty, as in the
// failing rows that have an older install.
struct PhaseRow {
  const char* Name;
  std::function<void(AppTest&)> Prepare;
  bool Repair;
  std::vector<std::string> Phases;
  std::string Message;
  bool CanPlay;
  std::string Installed;
};

class PhaseTable : public AppTest, public ::testing::WithParamInterface<PhaseRow> {};

TEST_P(PhaseTable, RefreshEndsAsTheRowSays) {
  const PhaseRow& row = GetParam();
  // The controller must exist before Prepare, which installs states through app_.
  App& app = Attached();
  row.Prepare(*this);
  // Some rows run a refresh of their own while preparing; dropping its events leaves only the
  // tested run in Phases.
  host_.clear();
  AppProbe(app).refresh(row.Repair);
  // Tasks started by the refresh can still send events, so Last is read only after they end.
  AppProbe(app).waitTasks();
  EXPECT_EQ(Phases(), row.Phases);
  SeenView last = Last();
  EXPECT_EQ(last.Message, row.Message);
  EXPECT_EQ(last.CanPlay, row.CanPlay);
  EXPECT_EQ(last.Installed, row.Installed);
  EXPECT_FALSE(last.Progress);
  EXPECT_FALSE(app.View().Progress);
  EXPECT_FALSE(AppProbe(app).busy());
}

INSTANTIATE_TEST_SUITE_P(
    Controller, PhaseTable,
    ::testing::Values(
        PhaseRow{"ChannelFetchFailsWithoutInstall", [](AppTest&) {}, false, {"connecting", "error"},
                 "Cannot reach the update server. Click Retry.", false, ""},
        PhaseRow{"ChannelFetchFailsWithInstall", [](AppTest& t) { t.Install(InstalledState("0.9")); }, false,
                 {"connecting", "error"}, "Cannot reach the update server. Click Retry.", true, ""},
        PhaseRow{"UpToDate",
                 [](AppTest& t) {
                   // The state carries the hash of the manifest just published, so the refresh
                   // goes from "connecting" to "ready" without "updating".
                   Channel c = t.PublishGame("1.0");
                   t.Install(InstalledState("1.0", c.Manifest.SHA256));
                 },
                 false, {"connecting", "ready"}, "Ready to play", true, "1.0"},
        PhaseRow{"UpdateSucceeds", [](AppTest& t) { t.PublishGame("1.0", 1, "http://127.0.0.1:1/"); }, false,
                 {"connecting", "updating", "ready"}, "Ready to play", true, "1.0"},
        PhaseRow{"RepairOfACompleteInstall",
                 [](AppTest& t) {
                   t.PublishGame("1.0");
                   // A normal update comes first, so the repair finds a complete install and has 0
                   // files to fix.
                   AppProbe(*t.app_).refresh(false);
                 },
                 true, {"connecting", "updating", "ready"}, "Repair complete: 0 file(s) fixed", true, "1.0"},
        PhaseRow{"RepairRebuildsADamagedFile",
                 [](AppTest& t) {
                   t.PublishGame("1.0");
                   AppProbe(*t.app_).refresh(false);
                   // Just as long as the published 6000 + 4000 bytes, so the damage shows in the
                   // content and not in the size.
                   WriteText(localPath(AppProbe(*t.app_).updater(), "game.bin"), std::string(10000, 'x'));
                 },
                 true, {"connecting", "updating", "ready"}, "Repair complete: 1 file(s) fixed", true, "1.0"},
        PhaseRow{"UpdateFailsWithInstall",
                 [](AppTest& t) {
                   Channel c = t.PublishGame("1.0");
                   // The channel can still be fetched and only its manifest is gone, so the
                   // failure comes after "updating" has begun.
                   t.store_.Drop(ManifestKey(c.Manifest.SHA256));
                   t.Install(InstalledState("0.9"));
                 },
                 false, {"connecting", "updating", "error"}, "Cannot reach the update server. Click Retry.", true, ""},
        PhaseRow{"UpdateFailsWithoutInstall",
                 [](AppTest& t) {
                   Channel c = t.PublishGame("1.0");
                   t.store_.Drop(ManifestKey(c.Manifest.SHA256));
                 },
                 false, {"connecting", "updating", "error"}, "Cannot reach the update server. Click Retry.", false, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(AppTest, FetchedChannelSetsAvailableNotesAndAccountWhateverFollows) {
  App& app = Attached();
  AppProbe(app).setAccount("http://old.example");
  Channel c = PublishGame("1.0");
  // Makes the refresh fail after the channel was read: what the channel supplied must remain in
  // the view beside the error.
  store_.Drop(ManifestKey(c.Manifest.SHA256));
  AppProbe(app).refresh(false);
  AppProbe(app).waitTasks();
  et::View v = app.View();
  EXPECT_EQ(v.Phase, "error");
  EXPECT_EQ(v.Available, "1.0");
  EXPECT_EQ(v.Notes, "notes of 1.0");
  EXPECT_EQ(v.NotesFor, "1.0");
  // A descriptor without an account URL clears it; the check that follows reports "unknown".
  EXPECT_EQ(AppProbe(app).account(), "");
  EXPECT_EQ(v.Server, "unknown");
}

TEST(PlayerMessage, OneSentencePerKindOfError) {
  Context cancelled = Context::Background().Child();
  cancelled.Cancel();
  // Two layers of wrapping show that the kind of an error is recognised beneath the text added
  // around it.
  auto wrap = [](Error e) { return Wrapf(Wrapf(e, "couche : {}", e), "dessus : {}", e); };
  // The disk space row lacks 1'500'000'000 - 250'000'000 = 1'250'000'000 bytes, written as 1.3 GB.
  // An HTTP status reads as an unreachable server, while an oversized reply or a damaged manifest
  // gets the general sentence that points to the log.
  const std::vector<std::pair<Error, std::string>> cases = {
      {cancelled.Err(), "Update cancelled."},
      {wrap(ErrDeadlineExceeded), "Update cancelled."},
      {wrap(ErrBadSignature), "The update server sent an invalid signature: update refused."},
      {ErrRollback, "The update server sent an older version: update refused."},
      {wrap(ErrFilesInUse), "Close the game, then click Retry."},
      {wrap(Error::WithShortfall("espace disque insuffisant", SpaceShortfall{1'500'000'000, 250'000'000, "/home/ann/Game"})),
       "Not enough disk space: 1.3 GB more is needed in /home/ann/Game."},
      {wrap(Error::New("connexion refusée", ErrorKind::Network)), "Cannot reach the update server. Click Retry."},
      {Error::WithStatus("channels/live.json : HTTP 404", 404), "Cannot reach the update server. Click Retry."},
      {Error::New("channels/live.json?t=1 : réponse trop grande"), "Update failed. Click Retry (details in launcher.log)."},
      {Error::New("manifeste altéré"), "Update failed. Click Retry (details in launcher.log)."},
  };
  for (const auto& [err, sentence] : cases) EXPECT_EQ(playerMessage(err), sentence) << err.message();
}

TEST_F(AppTest, UnreachableStoreIsANetworkFailure) {
  Config c = Cfg();
  // Port 1 on the loopback address normally has no listener, so the connection is refused without
  // leaving the machine. Make keeps this configuration because its Feed is not empty.
  c.Feed = "http://127.0.0.1:1/patch";
  App& app = Make(Program{"1.0.0", std::nullopt, {}}, c);
  AppProbe(app).attach(host_.context());
  AppProbe(app).refresh(false);
  EXPECT_EQ(app.View().Message, "Cannot reach the update server. Click Retry.");
}

TEST(Duration, WrittenAsTheLogWritesIt) {
  // Durations are rounded to the nearest second before being split: 499 ms gives "0s", 1500 ms
  // gives "2s", and 3599'600 ms carries right up to "1h0m0s" instead of showing 60 seconds.
  const std::vector<std::pair<std::chrono::milliseconds, std::string>> cases = {
      {0ms, "0s"},        {499ms, "0s"},         {1500ms, "2s"},       {45s, "45s"},
      {60s, "1m0s"},      {125s, "2m5s"},        {3600s, "1h0m0s"},    {3607s, "1h0m7s"},
      {3599'600ms, "1h0m0s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text) << d.count() << " ms";
}

TEST_F(AppTest, RetryWhileARefreshRunsIsDropped) {
  App& app = Attached();
  PublishGame("1.0");
  // Stalling on the channel request keeps the first refresh running until Unstall.
  store_.SetHook([this](const std::string& key, httplib::Response&) {
    if (key == "channels/live.json") store_.Stall();
    return false;
  });
  std::thread first([&] { AppProbe(app).refresh(false); });
  // Without this wait Retry could get in first and become the running refresh itself.
  ASSERT_TRUE(Eventually([&] { return store_.Count("channels/live.json") == 1; }));
  // A dropped request sends the host nothing, so the count of operations must not move.
  const size_t before = host_.ops().size();
  app.Retry();
  app.Repair();
  AppProbe(app).waitTasks();  // the first refresh runs on its own thread, not as a task
  AppProbe(app).refresh(true);
  EXPECT_EQ(host_.ops().size(), before);
  // Has to come before the join, which would otherwise wait on the stalled request.
  store_.Unstall();
  first.join();
  AppProbe(app).waitTasks();
  // Still one request: Retry, Repair and the direct refresh never reached the store.
  EXPECT_EQ(store_.Count("channels/live.json"), 1);
  EXPECT_EQ(app.View().Message, "Ready to play");
}

TEST_F(AppTest, ShutdownCancelsTheUpdateAndKeepsItsStagingFiles) {
  App& app = Attached();
  // PublishGame makes the second chunk from seed + 100, so the default seed of 1 gives
  // Content(101, 4000).
  Channel c = PublishGame("1.0");
  // The second chunk of the file never arrives; the first one is written to the staging file.
  const std::string second = ChunkKey(Sum(fake::Content(101, 4000)));
  store_.SetHook([&](const std::string& key, httplib::Response&) {
    if (key == second) store_.Stall();
    return false;
  });
  std::thread refresh([&] { AppProbe(app).refresh(false); });
  // Both chunks must have been requested before the shutdown, with the second one held by the
  // stall.
  ASSERT_TRUE(Eventually([&] { return store_.Count(second) == 1 && store_.CountPrefix("chunks/") == 2; }));
  app.shutdown(host_.context());
  // The stall is never lifted, so this join returns only because the shutdown cancelled the
  // update.
  refresh.join();
  AppProbe(app).waitTasks();
  EXPECT_EQ(app.View().Phase, "error");
  EXPECT_EQ(app.View().Message, "Update cancelled.");
  // The partial data stays in the staging file, and nothing appears under the game's own name
  // because the file was never completed.
  EXPECT_TRUE(fake::Exists(stagingPath(AppProbe(app).updater(), "game.bin")));
  EXPECT_FALSE(fake::Exists(localPath(AppProbe(app).updater(), "game.bin")));
}

}  // namespace
}  // namespace et
