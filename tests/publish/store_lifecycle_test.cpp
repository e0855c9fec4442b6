// A store run over time: the history of each channel, promote, rollback, prune and list, and
// the rules that decide what prune keeps.
#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/files/folder.h"
#include "history.h"
#include "list_command.h"
#include "promote_command.h"
#include "prune_command.h"
#include "publish_fixture.h"
#include "release/channel.h"
#include "release/manifest.h"
#include "rollback_command.h"
#include "store_objects.h"
#include "support/cases.h"
#include "verify_command.h"

namespace et::testing_publish {
namespace {

using support::PrintTo;

// The three publish instants of the fixture, in ascending order. They go into the descriptors
// only: the instant from which a release is current in the history comes from the clock at the
// time of the run, which the grace test below relies on.
constexpr const char* kT1 = "2025-03-01T18:00:00Z";
constexpr const char* kT2 = "2025-04-01T18:00:00Z";
constexpr const char* kT3 = "2025-05-01T18:00:00Z";

// Unwraps the parse without a check, so it is meant for literals that are known to parse.
Instant At(const char* text) { return Instant::Parse(text).value(); }

// ---- What prune keeps: pure rules over a history ----

// A record of release `id` (its manifest) that became current at `since`.
HistoryRecord Rec(const std::string& id, const char* since, bool pruned = false) {
  HistoryRecord r;
  r.Event = "release";
  r.Descriptor.Manifest.SHA256 = id;
  r.CurrentSince = At(since);
  // The mark reuses `since` as its instant. The case that asks for it depends on the mark being
  // set, not on its value.
  if (pruned) r.Pruned = At(since);
  return r;
}

// One row of the table: a single channel's history, the two limits given to the rule, and the
// releases expected to survive.
struct KeepCase {
  const char* Name;
  std::vector<HistoryRecord> Records;  // oldest first
  // How many distinct releases to keep, counted from the newest; it may exceed the number of
  // records.
  int Keep;
  // In seconds for readability; the test multiplies it by 1'000'000'000 because ChooseKept counts
  // in nanoseconds.
  int64_t GraceS;
  std::vector<std::string> Want;  // kept ids, newest first
};

class ChooseKeptTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(ChooseKeptTest, KeepsTheLatestReleasesAndWhatWasCurrentWithinTheGrace) {
  const KeepCase& c = GetParam();
  History h;
  h.Channels["live"] = c.Records;
  // "Now" is fixed so that the grace can be worked out by hand. In kWeekly "c" was replaced by "d"
  // on 22 May at 00:00. Eleven days before now is 21 May 12:00, earlier than that, so "c" is kept;
  // nine days before is 23 May 12:00, so it is not. What counts is when a release stopped being
  // current, not when it started.
  auto kept = ChooseKept(h, c.Keep, c.GraceS * 1'000'000'000, At("2025-06-01T12:00:00Z"));
  std::vector<std::string> got;
  // The result holds indices into the channel's records, newest first. They are valid for
  // c.Records too, since the history got a copy in the same order.
  for (size_t i : kept["live"]) got.push_back(c.Records[i].Descriptor.Manifest.SHA256);
  EXPECT_EQ(got, c.Want);
}

// One release a week, oldest first. A record has no end of its own: it stops being current when
// the next one starts, and "d" is still current.
const std::vector<HistoryRecord> kWeekly = {Rec("a", "2025-05-01T00:00:00Z"), Rec("b", "2025-05-08T00:00:00Z"),
                                            Rec("c", "2025-05-15T00:00:00Z"), Rec("d", "2025-05-22T00:00:00Z")};

// In ARollbackCountsOnce, keeping 2 means two releases, not two records: walking back, "b" is the
// first and "c" the second, and the older record of "b" stays as well because it names a kept
// release. That is why three ids are expected. In PrunedRecordsAreNeverKept both limits would
// cover "a", so its mark alone leaves it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseKeptTest,
    ::testing::Values(
        KeepCase{"KeepOneNoGrace", kWeekly, 1, 0, {"d"}},
        KeepCase{"KeepThree", kWeekly, 3, 0, {"d", "c", "b"}},
        KeepCase{"KeepMoreThanThereAre", kWeekly, 9, 0, {"d", "c", "b", "a"}},
        // "c" stopped being current ten days ago: a grace of eleven days keeps it, of nine not.
        KeepCase{"GraceCoversTheOneReplacedRecently", kWeekly, 1, 11 * 86400, {"d", "c"}},
        KeepCase{"GraceShorterThanItsReplacement", kWeekly, 1, 9 * 86400, {"d"}},
        // A rollback made "b" current again: it counts once, and "c" is the one before it.
        KeepCase{"ARollbackCountsOnce",
                 {Rec("a", "2025-05-01T00:00:00Z"), Rec("b", "2025-05-08T00:00:00Z"), Rec("c", "2025-05-15T00:00:00Z"),
                  Rec("b", "2025-05-16T00:00:00Z")},
                 2, 0, {"b", "c", "b"}},
        KeepCase{"PrunedRecordsAreNeverKept",
                 {Rec("a", "2025-05-01T00:00:00Z", true), Rec("b", "2025-05-08T00:00:00Z"),
                  Rec("c", "2025-05-15T00:00:00Z")},
                 5, 365 * 86400, {"c", "b"}}),
    support::CaseName());

TEST(ParseDurationTest, TakesACountAndOneUnit) {
  // Expected values are in seconds: 36h is 36 * 3600 = 129600. The last entry is well formed, but
  // its count of nanoseconds, about 8.6e24, does not fit in an int64_t (about 9.2e18), so it must
  // be refused instead of wrapping round.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0s", 0}, {"90m", 5400}, {"36h", 129600}, {"7d", 604800}, {"", std::nullopt}, {"7", std::nullopt},
      {"d", std::nullopt}, {"-1d", std::nullopt}, {"1.5h", std::nullopt}, {"7w", std::nullopt},
      {"99999999999d", std::nullopt}};
  for (const auto& [text, seconds] : cases) {
    auto got = ParseDuration(text);
    // Compares whole optionals, so "0s", which holds a zero, cannot be confused with a refused
    // text, which holds nothing.
    EXPECT_EQ(got, seconds ? std::optional<int64_t>(*seconds * 1'000'000'000) : std::nullopt) << text;
  }
}

// ---- The commands on a real store ----

// Three releases of the sample game on "beta": 1 and 2 as generated, 3 = 2 with a file added.
class StoreLifecycleTest : public PublishTest {
 protected:
  // Builds the store that each test below starts from. A fatal failure here makes GoogleTest skip
  // the test body, so the tests can count on three published releases.
  void SetUp() override {
    PublishTest::SetUp();
    // Read first, because the helpers that open descriptors or the history check them against this
    // key.
    pub_ = ReadPublicKey(PubFile()).value();
    std::string v1 = Game(1, "v1"), v2 = Game(2, "v2");
    // Copied before the extra file is written, so 3 holds all of 2's files unchanged. The tests on
    // shared chunks, deltas and update costs depend on this closeness.
    fs::copy(v2, Path("v3"), fs::copy_options::recursive);
    WriteText(Path("v3/data/added.txt"), std::string(200'000, 'x'));
    // Published oldest first: this order gives the history its indices, so record 0 is version 1
    // and record 2 is version 3.
    ASSERT_TRUE(PublishOn("beta", v1, "1", kT1));
    ASSERT_TRUE(PublishOn("beta", v2, "2", kT2));
    ASSERT_TRUE(PublishOn("beta", Path("v3"), "3", kT3));
  }

  // Reports the error text here and returns whether it worked, so that a caller can stop with
  // ASSERT_TRUE.
  bool PublishOn(const std::string& channel, const std::string& game, const std::string& version,
                 const char* published) {
    // The fixture's options are taken as they are, except for the channel, which each caller
    // chooses.
    ReleaseOptions o = Options(game, version, published);
    o.Channel = channel;
    auto r = Publish(o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.has_value();
  }

  // Reads the descriptor from disk and opens it with the public key, as a client would, so the
  // signature is checked each time. On failure it records a test failure and returns an empty
  // Channel; the comparisons that follow then fail as well.
  Channel Current(const std::string& channel) {
    auto data = ReadFile(Store() + "/" + ChannelKey(channel));
    EXPECT_TRUE(data.has_value()) << channel;
    auto c = OpenChannel(data.value_or(Bytes{}), pub_);
    EXPECT_TRUE(c.has_value());
    return c.value_or(Channel{});
  }

  // Every problem verify finds on each channel of the store.
  std::vector<std::string> VerifyAll() {
    std::vector<std::string> problems;
    // The channels are found from the files present, so one created by a promote is verified
    // without being named by the test. The stem is the channel's name: "channels/beta.json" gives
    // "beta".
    for (const auto& e : fs::directory_iterator(Store() + "/channels")) {
      VerifyOptions o;
      o.Store = Store();
      o.PubFile = PubFile();
      o.Channel = e.path().stem().string();
      auto r = VerifyStore(o, Context::Background(), nullptr);
      // A verify that could not run counts as a problem too; otherwise an empty list could hide a
      // channel that was never checked.
      if (!r) problems.push_back(r.error().message());
      else
        for (const std::string& p : r->Problems) problems.push_back(o.Channel + ": " + p);
    }
    return problems;
  }

  // Leaves Force off; the test that needs it sets it on the returned options.
  PromoteOptions PromoteOpts(const std::string& from, const std::string& to) {
    return PromoteOptions{Store(), KeyFile(), from, to, false};
  }
  RollbackOptions RollbackOpts(const std::string& channel, const std::string& version) {
    return RollbackOptions{Store(), KeyFile(), channel, version};
  }
  // Takes the grace in seconds and converts it to nanoseconds. When `removed` is given, it
  // collects the objects that Prune reports through its callback; in a dry run these are the
  // objects that would go. Leave it null when only the summary matters.
  Result<PruneSummary> RunPrune(int keep, int64_t grace_s, bool dry_run, std::vector<StoreObject>* removed = nullptr) {
    PruneOptions o{Store(), PubFile(), keep, grace_s * 1'000'000'000, dry_run};
    return Prune(o, Context::Background(), [&](const StoreObject& obj) {
      if (removed) removed->push_back(obj);
    });
  }
  // A failure is recorded and an empty listing returned, so callers check the number of channels
  // before they index.
  StoreListing List() {
    auto l = ListStore(ListOptions{Store(), PubFile()});
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
    return l.value_or(StoreListing{});
  }
  // Loads a fresh copy from disk on each call, with every descriptor checked against the key.
  // Editing the result changes nothing in the store until SaveHistory writes it back.
  History LoadedHistory() {
    auto h = LoadHistory(StoreDir(Store()), pub_);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
    return h.value_or(History{});
  }
  // The object files of the store, to compare before and after.
  std::set<std::string> Objects() {
    // Lists content only. Descriptors, the history and the lock file are left out because commands
    // may rewrite them without adding or removing content, and comparing them would make an
    // unchanged set of objects look different.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Store()))
      if (e.is_regular_file()) {
        // generic_string gives forward slashes on every platform, so the paths match the store's
        // keys.
        std::string rel = fs::relative(e.path(), Store()).generic_string();
        if (!rel.starts_with("channels/") && rel != kHistoryKey && rel != "release.lock") out.insert(rel);
      }
    return out;
  }

  // The public key of the store, set once in SetUp.
  std::vector<uint8_t> pub_;
};

TEST_F(StoreLifecycleTest, EveryReleaseIsRecordedInTheHistory) {
  History h = LoadedHistory();
  EXPECT_TRUE(h.Notes.empty());
  // operator[] creates an empty entry for a missing channel, so this size check also covers a
  // history that lacks "beta".
  ASSERT_EQ(h.Channels["beta"].size(), 3u);
  std::vector<std::string> versions;
  for (const HistoryRecord& r : h.Channels["beta"]) {
    versions.push_back(r.Descriptor.Version);
    EXPECT_EQ(r.Event, "release");
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"1", "2", "3"}));
  // The history keeps the signed envelope byte for byte, so the record of the current release must
  // equal the descriptor file itself, not merely mean the same.
  EXPECT_EQ(h.Channels["beta"].back().Envelope, ReadFile(Store() + "/" + ChannelKey("beta")).value());
}

TEST_F(StoreLifecycleTest, AHistoryThatDoesNotOpenWithTheKeyIsRefused) {
  // A record whose descriptor was edited would have rollback sign what was never published.
  std::string text = ReadText(Store() + "/" + kHistoryKey);
  // The descriptor is a JSON text stored inside a JSON string, hence the escaped quotes. The text
  // searched for is 30 characters long, so at + 40 is the eleventh character of the base64
  // payload.
  size_t at = text.find("\"descriptor\": \"{\\\"payload\\\":\\\"");
  ASSERT_NE(at, std::string::npos);
  // Swaps one base64 letter for another, so the history still parses and the payload still
  // decodes, but its bytes no longer match the signature.
  text[at + 40] = text[at + 40] == 'A' ? 'B' : 'A';
  WriteText(Store() + "/" + kHistoryKey, text);
  // Taken after the edit, so it shows that neither refused command writes to the store, not even
  // to mend the history.
  auto before = Snapshot(Store());
  auto r = Rollback(RollbackOpts("beta", "1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("history.json"), std::string::npos) << r.error().message();
  EXPECT_FALSE(RunPrune(1, 0, false).has_value());
  EXPECT_EQ(Snapshot(Store()), before);
}

TEST_F(StoreLifecycleTest, PromoteNamesTheSameObjectsUnderTheTargetChannel) {
  auto before = Objects();
  auto r = Promote(PromoteOpts("beta", "live"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Both descriptors name the same manifest, while each carries its own channel name inside the
  // signed payload; a plain copy of beta's file would fail the first check below.
  Channel live = Current("live"), beta = Current("beta");
  EXPECT_EQ(live.Channel, "live");
  EXPECT_EQ(live.Version, "3");
  EXPECT_EQ(live.Manifest.SHA256, beta.Manifest.SHA256);
  EXPECT_TRUE(live.Published.SamePoint(beta.Published)) << "one release, one instant";
  EXPECT_EQ(Objects(), before) << "nothing uploaded again";
  EXPECT_EQ(VerifyAll(), std::vector<std::string>{});
  EXPECT_EQ(LoadedHistory().Channels["live"].back().Event, "promote");

  // Promoting what is already current is a success flagged by AlreadyCurrent, not an error, so the
  // command can be repeated.
  auto again = Promote(PromoteOpts("beta", "live"));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->AlreadyCurrent);
}

TEST_F(StoreLifecycleTest, PromoteRefusesToTakeATargetBackwardsUnlessForced) {
  // live already had a release published after beta's current one: its clients would refuse it.
  ASSERT_TRUE(PublishOn("live", Game(1, "v1-live"), "1-live", "2025-06-01T00:00:00Z"));
  std::string before = ReadText(Store() + "/" + ChannelKey("live"));
  auto refused = Promote(PromoteOpts("beta", "live"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("--force"), std::string::npos) << refused.error().message();
  EXPECT_EQ(ReadText(Store() + "/" + ChannelKey("live")), before);

  // An ordinary promote carries the release's own instant over. A forced one cannot, as kT3 would
  // be earlier than what live already served, so it signs a new instant later than the one it
  // replaces.
  PromoteOptions forced = PromoteOpts("beta", "live");
  forced.Force = true;
  ASSERT_TRUE(Promote(forced).has_value());
  Channel live = Current("live");
  EXPECT_EQ(live.Version, "3");
  EXPECT_TRUE(At("2025-06-01T00:00:00Z") < live.Published) << live.Published.Format();
  EXPECT_EQ(VerifyAll(), std::vector<std::string>{});
}

TEST_F(StoreLifecycleTest, PromoteAndRollbackErrorsChangeNothing) {
  // One snapshot serves all the cases: they run in turn on the same store, and a write by any of
  // them shows in the comparison at the end.
  auto before = Snapshot(Store());
  struct Case {
    const char* Name;
    std::function<Status()> Run;
    const char* Message;
  };
  // Promote and Rollback return different result types. This keeps only success or the error, so
  // that both fit in one table.
  auto status = [](auto r) -> Status {
    if (r) return {};
    return Fail(r.error());
  };
  const Case cases[] = {
      {"promote from a channel with no descriptor", [&] { return status(Promote(PromoteOpts("nightly", "live"))); },
       "channel \"nightly\" has no descriptor"},
      {"promote onto itself", [&] { return status(Promote(PromoteOpts("beta", "beta"))); }, "same channel"},
      {"promote to a bad name", [&] { return status(Promote(PromoteOpts("beta", "a/b"))); }, "channel name"},
      {"rollback to an unknown version", [&] { return status(Rollback(RollbackOpts("beta", "0.9"))); },
       "no recorded release \"0.9\""},
      {"rollback to the current version", [&] { return status(Rollback(RollbackOpts("beta", "3"))); },
       "already current"},
      {"rollback of a channel with nothing", [&] { return status(Rollback(RollbackOpts("live", "1"))); },
       "no descriptor"},
  };
  for (const Case& c : cases) {
    Status s = c.Run();
    ASSERT_FALSE(s.has_value()) << c.Name;
    EXPECT_NE(s.error().message().find(c.Message), std::string::npos) << c.Name << ": " << s.error().message();
    // The whole error must fit on one line.
    EXPECT_EQ(s.error().message().find('\n'), std::string::npos) << c.Name;
  }
  EXPECT_EQ(Snapshot(Store()), before);
}

TEST_F(StoreLifecycleTest, RollbackRepublishesAnEarlierReleaseLaterThanEverything) {
  Channel bad = Current("beta");
  // Release 2 was first published at kT2, before the release it now replaces. Signing its old
  // descriptor again would take clients backwards, so the checks below expect the old manifest
  // under a new instant.
  auto r = Rollback(RollbackOpts("beta", "2"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Channel now = Current("beta");
  EXPECT_EQ(now.Version, "2");
  EXPECT_EQ(r->Replaced.Version, "3");
  // A client that installed 3 holds 3's instant as its floor: the rollback must be later.
  EXPECT_TRUE(bad.Published < now.Published);
  History h = LoadedHistory();
  EXPECT_EQ(h.Channels["beta"].back().Event, "rollback");
  // Index 1 is version 2's original record. The rollback adds a record at the end and leaves the
  // earlier ones in place, so the history now reads 1, 2, 3, 2.
  EXPECT_EQ(now.Manifest.SHA256, h.Channels["beta"][1].Descriptor.Manifest.SHA256);
  EXPECT_EQ(VerifyAll(), std::vector<std::string>{});

  // And back to 3 again: later still than the rollback itself.
  ASSERT_TRUE(Rollback(RollbackOpts("beta", "3")).has_value());
  EXPECT_TRUE(now.Published < Current("beta").Published);
}

TEST_F(StoreLifecycleTest, RollbackRefusesAReleaseWhoseObjectsAreNotAllThere) {
  History h = LoadedHistory();
  auto content = ReadReleaseContent(StoreDir(Store()), h.Channels["beta"][0].Descriptor);
  ASSERT_TRUE(content.has_value());
  // A chunk of version 1 that later versions do not share.
  auto v3 = ReadReleaseContent(StoreDir(Store()), h.Channels["beta"][2].Descriptor).value();
  std::string lost;
  // Any chunk that version 3 lacks will do; the loop ends up with the last one it meets.
  for (const auto& [hash, stored] : content->Chunks)
    if (!v3.Chunks.contains(hash)) lost = ChunkKey(hash);
  // Without such a chunk there would be nothing to remove and the test would prove nothing, so it
  // stops here.
  ASSERT_FALSE(lost.empty());
  // Removed behind the store's back: the history still lists version 1 and does not mark it
  // pruned, so only a look at the objects can reveal the loss.
  fs::remove(Store() + "/" + lost);
  std::string before = ReadText(Store() + "/" + ChannelKey("beta"));
  auto r = Rollback(RollbackOpts("beta", "1"));
  ASSERT_FALSE(r.has_value());
  // The message must name the missing key, so that whoever runs the command knows which object to
  // restore.
  EXPECT_NE(r.error().message().find(lost), std::string::npos) << r.error().message();
  EXPECT_EQ(ReadText(Store() + "/" + ChannelKey("beta")), before);
}

TEST_F(StoreLifecycleTest, PruneRemovesExactlyWhatNoKeptReleaseNeeds) {
  ASSERT_TRUE(Promote(PromoteOpts("beta", "live")).has_value());
  auto before = Objects();

  std::vector<StoreObject> would;
  // With two releases kept and no grace, beta keeps 3 and 2 and drops 1, while live has only 3.
  // The dry run must report the same objects as the real run that follows.
  auto dry = RunPrune(2, 0, true, &would);
  ASSERT_TRUE(dry.has_value()) << dry.error().message();
  EXPECT_EQ(Objects(), before) << "a dry run changes nothing";
  EXPECT_EQ(dry->Dropped["beta"], std::vector<std::string>{"1"});
  ASSERT_FALSE(would.empty());

  std::vector<StoreObject> removed;
  auto r = RunPrune(2, 0, false, &removed);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Kept["beta"], (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(r->Kept["live"], std::vector<std::string>{"3"});
  // What it reported is exactly what went, and what a dry run announced.
  std::set<std::string> gone, reported, announced;
  // Objects() scans the disk again, so `gone` is worked out from the files themselves and not from
  // what Prune says it did.
  for (const std::string& k : before)
    if (!Objects().contains(k)) gone.insert(k);
  int64_t bytes = 0;
  for (const StoreObject& o : removed) reported.insert(o.Key), bytes += o.Size;
  for (const StoreObject& o : would) announced.insert(o.Key);
  // Three views of the same removal have to agree: the files gone from disk, the objects reported
  // by the real run and those announced by the dry run. Comparing sets leaves their order free.
  EXPECT_EQ(reported, gone);
  EXPECT_EQ(announced, gone);
  EXPECT_EQ(r->Freed, bytes);
  // A pruned release keeps its record in the history, only marked, so its manifest hash can still
  // be looked up at index 0.
  EXPECT_TRUE(gone.contains(ManifestKey(LoadedHistory().Channels["beta"][0].Descriptor.Manifest.SHA256)));
  EXPECT_EQ(VerifyAll(), std::vector<std::string>{});

  // Version 1 is gone for good: rollback says so, and list no longer shows it.
  auto back = Rollback(RollbackOpts("beta", "1"));
  ASSERT_FALSE(back.has_value());
  EXPECT_NE(back.error().message().find("pruned"), std::string::npos) << back.error().message();
  // The older of the two kept releases must still be complete enough to return to, or keeping it
  // would have no use.
  ASSERT_TRUE(Rollback(RollbackOpts("beta", "2")).has_value());
  StoreListing l = List();
  EXPECT_EQ(l.UnreferencedObjects, 0);
  ASSERT_EQ(l.Channels.size(), 2u);
  EXPECT_EQ(l.Channels[0].Name, "beta");
  // After the rollback the unpruned records are 2, 3, 2. The listing shows a release once, so two
  // entries are expected.
  EXPECT_EQ(l.Channels[0].Kept.size(), 2u);

  // Nothing more to remove.
  auto again = RunPrune(2, 0, false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Removed, 0);
}

TEST_F(StoreLifecycleTest, PruneKeepsTheDeltasOfKeptReleasesAndVerifyStillPasses) {
  // Returns every key that the release references, not just its deltas; onlyDeltas filters them
  // afterwards. Both lists must be read before the prune, which removes release 2's content.
  auto deltasOf = [&](const std::string& version) {
    History h = LoadedHistory();
    for (const HistoryRecord& r : h.Channels["beta"])
      if (r.Descriptor.Version == version) {
        auto content = ReadReleaseContent(StoreDir(Store()), r.Descriptor);
        EXPECT_TRUE(content.has_value()) << content.error().message();
        return content ? ReferencedKeys(*content) : std::vector<std::string>{};
      }
    return std::vector<std::string>{};
  };
  auto onlyDeltas = [](std::vector<std::string> keys) {
    std::erase_if(keys, [](const std::string& k) { return !k.starts_with("deltas/"); });
    return keys;
  };
  std::vector<std::string> kept = onlyDeltas(deltasOf("3")), dropped = onlyDeltas(deltasOf("2"));
  ASSERT_FALSE(kept.empty()) << "release 3 offers deltas against 2 and 1";
  ASSERT_FALSE(dropped.empty()) << "release 2 offers deltas against 1";

  // Keeps release 3 alone, so 1 and 2 both go.
  ASSERT_TRUE(RunPrune(1, 0, false).has_value());
  std::set<std::string> left = Objects();
  for (const std::string& k : kept) EXPECT_TRUE(left.contains(k)) << k;
  for (const std::string& k : dropped) {
    // A delta that release 3 also references must stay, so only those that belong to release 2
    // alone are expected to be gone.
    if (std::find(kept.begin(), kept.end(), k) == kept.end()) {
      EXPECT_FALSE(left.contains(k)) << k;
    }
  }
  // Release 3's deltas against 1 and 2 lost their bases with those releases: still offered to
  // players who hold them, and verify checks them by size and hash.
  EXPECT_EQ(VerifyAll(), std::vector<std::string>{});
  VerifyOptions o{.Store = Store(), .PubFile = PubFile(), .Channel = "beta"};
  auto r = VerifyStore(o, Context::Background(), nullptr);
  ASSERT_TRUE(r.has_value());
  // Confirms that the prune really left deltas without a base; otherwise the passing verify above
  // would not have covered that case.
  EXPECT_GT(r->UnbasedDeltas, 0);
}

TEST_F(StoreLifecycleTest, PruneKeepsWhatWasCurrentWithinTheGrace) {
  // Every release here became current moments ago: a player may still be installing any.
  auto r = RunPrune(1, 3600, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Kept["beta"], (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(r->Removed, 0);
}

TEST_F(StoreLifecycleTest, PruneKeepsWhatEachChannelServesWhateverTheHistorySays) {
  // Only the history's descriptors are signed: its other fields can be edited at will.
  ASSERT_TRUE(Promote(PromoteOpts("beta", "live")).has_value());
  // Each case damages the history and then prunes, so the untouched store is set aside here and
  // copied back before every case.
  fs::copy(Store(), Path("pristine"), fs::copy_options::recursive);
  // The warning counts records from 1: beta's current release is its third record, live's is its
  // first.
  const std::string bothPruned =
      R"(channel "beta" record 3 (version "3": marked pruned); channel "live" record 1 (version "3": marked pruned))";
  struct Case {
    const char* Name;
    std::function<void(History&)> Edit;
    std::string Named;  // in the warning
  } cases[] = {
      {"the current records marked pruned",
       [](History& h) {
         for (const char* c : {"beta", "live"}) h.Channels[c].back().Pruned = At(kT3);
       },
       bothPruned},
      {"every record marked pruned",
       [](History& h) {
         for (auto& [name, records] : h.Channels)
           for (HistoryRecord& r : records) r.Pruned = At(kT3);
       },
       bothPruned},
      {"current from a later instant",
       [](History& h) { h.Channels["live"].back().CurrentSince = At("2999-01-01T00:00:00Z"); },
       R"(channel "live" record 1 (version "3": current since 2999-01-01T00:00:00Z, later than now))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Store());
    fs::copy(Path("pristine"), Store(), fs::copy_options::recursive);
    History h = LoadedHistory();
    c.Edit(h);
    // Saving takes no key, and the signed descriptors inside are unchanged, so the edited history
    // loads without complaint. Prune has to find the contradiction by comparing it with the
    // channels' descriptors.
    ASSERT_TRUE(SaveHistory(StoreDir(Store()), h).has_value());
    // The strictest settings: nothing but the fact that a channel serves it can protect a release
    // here.
    auto r = RunPrune(1, 0, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Notes, std::vector<std::string>{"history: the current descriptors contradict " + c.Named +
                                                 "; each is current, and its release kept"});
    EXPECT_EQ(r->Kept["beta"], std::vector<std::string>{"3"});
    EXPECT_EQ(r->Kept["live"], std::vector<std::string>{"3"});
    EXPECT_EQ(VerifyAll(), std::vector<std::string>{});
    // The history it wrote agrees with the descriptors: nothing more to say or remove.
    auto again = RunPrune(1, 0, false);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->Notes, std::vector<std::string>{});
    EXPECT_EQ(again->Removed, 0);
  }
}

TEST_F(StoreLifecycleTest, PruneRemovesTheLeftoversOfAnInterruptedRelease) {
  // A release that died before its descriptor left chunks that nothing names.
  auto before = Objects();
  // Held in memory from before the release on "scratch", to be written back once that release has
  // left its objects behind.
  History h = LoadedHistory();
  WriteText(Path("v3/data/more.bin"), std::string(300'000, 'y'));
  ASSERT_TRUE(PublishOn("scratch", Path("v3"), "4", "2025-07-01T00:00:00Z"));
  // Taking away the descriptor and restoring the old history leaves release 4's new objects in
  // place with nothing that names them.
  fs::remove(Store() + "/" + ChannelKey("scratch"));
  ASSERT_TRUE(SaveHistory(StoreDir(Store()), h).has_value());
  StoreListing l = List();
  EXPECT_GT(l.UnreferencedObjects, 0);
  // Keeping three covers all of beta's releases, so whatever goes can only be leftovers.
  auto r = RunPrune(3, 0, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // List and prune must agree on what is unreferenced, in number and in bytes, so that the listing
  // can be trusted to foretell a prune.
  EXPECT_EQ(r->Removed, l.UnreferencedObjects);
  EXPECT_EQ(r->Freed, l.UnreferencedBytes);
  EXPECT_EQ(Objects(), before);
}

TEST_F(StoreLifecycleTest, AStoreWithoutHistoryIsRebuiltFromItsDescriptors) {
  // As a store made before the history existed: only the current descriptors are known.
  ASSERT_TRUE(Promote(PromoteOpts("beta", "live")).has_value());
  // Both channels now serve version 3, so that is the only release the descriptors can tell of; 1
  // and 2 become unknown.
  fs::remove(Store() + "/" + kHistoryKey);
  StoreListing l = List();
  ASSERT_EQ(l.Notes.size(), 1u);
  EXPECT_NE(l.Notes[0].find("rebuilt from the current descriptors of 2 channels"), std::string::npos) << l.Notes[0];
  ASSERT_EQ(l.Channels.size(), 2u);
  EXPECT_EQ(l.Channels[0].Kept.size(), 1u);
  // "found" marks a record rebuilt from a descriptor, as opposed to one written by a release,
  // promote or rollback.
  EXPECT_EQ(l.Channels[0].Kept[0].Event, "found");
  EXPECT_FALSE(fs::exists(Store() + "/" + kHistoryKey)) << "list writes nothing";

  // What replaced the unknown earlier release just now may still be installing: refused.
  auto before = Objects();
  auto refused = RunPrune(1, 3600, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("no history"), std::string::npos) << refused.error().message();
  EXPECT_EQ(Objects(), before);

  // Without a grace there is no past to consult, so the prune goes ahead: 1 and 2 are named by
  // nothing any more, and what only they used is removed.
  auto r = RunPrune(1, 0, false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GT(r->Removed, 0);
  EXPECT_EQ(VerifyAll(), std::vector<std::string>{});
  // Unlike list, prune writes the rebuilt history, so the next command no longer has to rebuild
  // it.
  EXPECT_TRUE(fs::exists(Store() + "/" + kHistoryKey));
  EXPECT_TRUE(LoadedHistory().Notes.empty()) << "the history it wrote is read back as it is";
}

TEST_F(StoreLifecycleTest, ListCountsWhatAnUpdateCosts) {
  StoreListing l = List();
  ASSERT_EQ(l.Channels.size(), 1u);
  const ChannelListing& beta = l.Channels[0];
  ASSERT_EQ(beta.Kept.size(), 3u);
  EXPECT_EQ(beta.Kept[0].Descriptor.Version, "3");
  ASSERT_EQ(beta.Costs.size(), 3u);
  // The first cost is for a player with nothing installed, the next ones for players on each older
  // kept release, newest first.
  const UpdateCost &fresh = beta.Costs[0], &from2 = beta.Costs[1], &from1 = beta.Costs[2];
  EXPECT_EQ(fresh.From, "");
  EXPECT_EQ(fresh.Reused, 0);
  // A fresh install fetches the manifest and every chunk it names, as stored.
  History h = LoadedHistory();
  auto v3 = ReadReleaseContent(StoreDir(Store()), h.Channels["beta"][2].Descriptor).value();
  // Worked out from file sizes on disk, so the listing's figure is checked against what is really
  // stored and not against sizes declared in the manifest.
  int64_t on_disk = fs::file_size(Store() + "/" + ManifestKey(v3.Manifest.SHA256));
  for (const auto& [hash, stored] : v3.Chunks) on_disk += fs::file_size(Store() + "/" + ChunkKey(hash));
  EXPECT_EQ(fresh.Bytes, on_disk);
  // 3 is 2 plus one file: almost everything is reused from 2, less from 1.
  EXPECT_EQ(from2.From, "2");
  // The closer the installed release, the more is reused and the less fetched, so the download
  // grows from 2, to 1, to a fresh install.
  EXPECT_GT(from2.Reused, from1.Reused);
  EXPECT_LT(from2.Bytes, from1.Bytes);
  EXPECT_LT(from1.Bytes, fresh.Bytes);
  EXPECT_EQ(l.UnreferencedObjects, 0);
}

TEST_F(StoreLifecycleTest, OneCommandAtATimeOnAStore) {
  auto folder = Folder::Open(Store());
  ASSERT_TRUE(folder.has_value());
  // The test plays the other command by taking the same lock. It must stay in a variable, as the
  // commands below are only refused while it is held.
  auto held = FileLock::Take(*folder, kReleaseLock);
  ASSERT_TRUE(held.has_value());
  // Taken once the lock is held, so that taking it cannot show up as a change.
  auto before = Snapshot(Store());
  auto p = RunPrune(1, 0, false);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("another command"), std::string::npos) << p.error().message();
  EXPECT_FALSE(Rollback(RollbackOpts("beta", "2")).has_value());
  EXPECT_FALSE(Promote(PromoteOpts("beta", "live")).has_value());
  EXPECT_EQ(Snapshot(Store()), before);
  // Still holding the lock, which shows that list does not wait for it or need it.
  EXPECT_TRUE(ListStore(ListOptions{Store(), PubFile()}).has_value()) << "list only reads";
}

}  // namespace
}  // namespace et::testing_publish
