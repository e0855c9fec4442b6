// Updates fed by chunk deltas: the round trip, and every way a delta falls back to the whole
// chunk without failing the update or letting a wrong byte in.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "patch/internal/delta_plan.h"
#include "release/codec.h"
#include "release/delta.h"
#include "release/delta_index.h"
#include "release/packed_text.h"
#include "support/cases.h"
#include "support/child_peak.h"
#include "support/log_lines.h"
#include "update_fixture.h"

namespace et {
namespace {

using namespace fake;
using support::PrintTo;

// A copy of `s` with a few bytes overwritten every `every` bytes.
std::string Edited(std::string s, size_t every, char mark) {
  for (size_t i = every / 2; i < s.size(); i += every) s[i] = mark;
  return s;
}

// Release 1: a.pak of three chunks, b.pak of two. Release 2 edits the middle chunk of a.pak in
// place, and makes b.pak one chunk spanning both old ones: its delta has two bases.
const std::string P0 = Content(11, 20000), P1 = Content(12, 20000), P2 = Content(13, 20000);
const std::string Q0 = Content(14, 15000), Q1 = Content(15, 15000);
const std::string P1e = Edited(P1, 4096, '#'), Qe = Edited(Q0 + Q1, 5000, '%');

class Deltas : public Pipeline {
 public:
  // The cases below break the store or the game folder through these.
  using Pipeline::store_;
  using Pipeline::u_;

  void SetUp() override {
    Pipeline::SetUp();
    logs_.Attach(u_);
    Install(store_.Publish({store_.AddFile("a.pak", {P0, P1, P2}), store_.AddFile("b.pak", {Q0, Q1})}));
    EXPECT_EQ(store_.CountPrefix("deltas/"), 0) << "a first install has no bases: it asks for no index";
    a2_ = store_.AddFile("a.pak", {P0, P1e, P2});
    b2_ = store_.AddFile("b.pak", {Qe});
    v2_ = store_.Publish({a2_, b2_}, "2.0");
    one_ = Offer(P1e, {P1});
    two_ = Offer(Qe, {Q0, Q1});
    PutIndex({one_, two_});
  }

  // Stores the delta of `target` against `bases` (end to end) and returns its index entry.
  DeltaEntry Offer(const std::string& target, const std::vector<std::string>& bases) {
    std::string prefix;
    DeltaEntry e{DigestOf(target), {}, 0, {}};
    for (const std::string& b : bases) {
      prefix += b;
      e.Bases.push_back({DigestOf(b), static_cast<int64_t>(b.size())});
    }
    auto d = DeltaEncoder(3).Encode(B(prefix), B(target)).value();
    e.Size = static_cast<int64_t>(d.size());
    e.Sha256 = DigestOf(d);
    store_.Put(DeltaKey(e.Sha256), std::string(d.begin(), d.end()));
    return e;
  }

  std::string IndexKey() { return DeltaIndexKey(*Digest::FromHex(v2_.Manifest.SHA256)); }
  void PutIndex(std::vector<DeltaEntry> entries, std::optional<Digest> manifest = std::nullopt) {
    DeltaIndex index{manifest.value_or(*Digest::FromHex(v2_.Manifest.SHA256)), std::move(entries)};
    store_.Put(IndexKey(), EncodeDeltaIndex(index));
  }
  std::string PackedIndexKey() { return et::PackedDeltaIndexKey(*Digest::FromHex(v2_.Manifest.SHA256)); }
  // The packed index in place of the document.
  void PackIndex(std::string text, size_t keep = std::string::npos) {
    store_.Drop(IndexKey());
    auto packed = PackText(B(text), {}, 3).value();
    store_.Put(PackedIndexKey(), std::string(packed.begin(), packed.end()).substr(0, keep));
  }
  std::string IndexText() {
    return EncodeDeltaIndex({*Digest::FromHex(v2_.Manifest.SHA256), {one_, two_}});
  }
  std::vector<std::string> Logs() { return logs_.Lines(); }

  File a2_, b2_;
  Channel v2_;
  DeltaEntry one_, two_;
  support::LogLines logs_;
};

// How a changed chunk arrives: rebuilt from its delta; fetched whole without asking for the
// delta; whole after the delta was refused (no body); whole after a delta body proved useless.
enum class Way { Delta, Whole, Refused, Wasted };

struct Case {
  const char* Name;
  std::function<void(Deltas&)> BreakIt;
  Way One, Two;  // of a.pak's edited chunk, of b.pak's chunk
  bool IndexNote = false;  // the index is unusable, which the log says
};

class DeltaCases : public Deltas, public testing::WithParamInterface<Case> {};

TEST_P(DeltaCases, UpdateEndsRightWithWhatTheDeltasCouldGive) {
  const Case& k = GetParam();
  k.BreakIt(*this);
  const size_t before = store_.Requests().size();
  progress_.clear();
  Report r = Install(v2_);

  EXPECT_EQ(Game("a.pak"), P0 + P1e + P2);
  EXPECT_EQ(Game("b.pak"), Qe);
  EXPECT_TRUE(u_.UpToDate(v2_));

  auto requests = store_.Requests();
  auto count = [&](const std::string& key) {
    int n = 0;
    for (size_t i = before; i < requests.size(); ++i) n += requests[i].Key == key;
    return n;
  };
  int64_t fetched = 0, deltaBytes = 0;
  int deltas = 0;
  for (auto [way, entry, chunk] : {std::tuple{k.One, one_, a2_.Chunks[1]}, std::tuple{k.Two, two_, b2_.Chunks[0]}}) {
    SCOPED_TRACE(chunk.Hash.Hex());
    EXPECT_EQ(count(DeltaKey(entry.Sha256)), way == Way::Whole ? 0 : 1);
    EXPECT_EQ(count(ChunkKey(chunk.Hash)), way == Way::Delta ? 0 : 1);
    if (way == Way::Delta || way == Way::Wasted) fetched += entry.Size;
    if (way != Way::Delta) fetched += chunk.Stored;
    if (way == Way::Delta) deltas++, deltaBytes += entry.Size;
  }
  EXPECT_EQ(r.Downloaded, fetched);
  EXPECT_EQ(r.Deltas, deltas);
  EXPECT_EQ(r.DeltaBytes, deltaBytes);
  EXPECT_EQ(r.Reused, static_cast<int64_t>(P0.size() + P2.size()));

  // The download's progress ends at its total, which counts what was fetched.
  Progress last;
  for (const Progress& p : progress_.all())
    if (p.Stage == Stage::Download) last = p;
  EXPECT_EQ(last.Total, fetched);
  EXPECT_EQ(last.Done, last.Total);

  bool noted = false;
  for (const std::string& l : Logs()) noted |= l.starts_with("deltas non utilisés : ");
  EXPECT_EQ(noted, k.IndexNote);
}

const Case kCases[] = {
    {"RoundTrip", [](Deltas&) {}, Way::Delta, Way::Delta},
    {"NoIndex", [](Deltas& t) { t.store_.Drop(t.IndexKey()); }, Way::Whole, Way::Whole, true},
    {"IndexNotJson", [](Deltas& t) { t.store_.Put(t.IndexKey(), "{\"version\":1,"); }, Way::Whole, Way::Whole, true},
    {"IndexOfAnotherManifest", [](Deltas& t) { t.PutIndex({t.one_, t.two_}, DigestOf("another")); }, Way::Whole,
     Way::Whole, true},
    {"IndexOverTheLimit",
     [](Deltas& t) { t.u_.Limits.DeltaIndexBytes = static_cast<int64_t>(EncodeDeltaIndex({{}, {t.one_, t.two_}}).size()) - 1; },
     Way::Whole, Way::Whole, true},
    {"DeltasTurnedOff",
     [](Deltas& t) {
       t.u_.Limits.DeltaIndexBytes = 0;
       t.store_.Drop(t.IndexKey());  // asked for, it would fail the test's request count
     },
     Way::Whole, Way::Whole},
    {"PackedIndex", [](Deltas& t) { t.PackIndex(t.IndexText()); }, Way::Delta, Way::Delta},
    {"PackedIndexDamagedBesideTheDocument", [](Deltas& t) { t.store_.Put(t.PackedIndexKey(), "(\xb5/\xfd garbage"); },
     Way::Delta, Way::Delta},
    {"PackedIndexAloneTruncated",
     [](Deltas& t) { t.PackIndex(t.IndexText(), 20); },
     Way::Whole, Way::Whole, true},
    {"PackedIndexUnpacksBeyondTheLimit",
     [](Deltas& t) {
       // A small body whose text is over the limit: refused as the document would be.
       t.PackIndex(t.IndexText() + std::string(4000, ' '));
       t.u_.Limits.DeltaIndexBytes = static_cast<int64_t>(t.IndexText().size()) + 100;
     },
     Way::Whole, Way::Whole, true},
    {"DeltaMissing", [](Deltas& t) { t.store_.Drop(DeltaKey(t.one_.Sha256)); }, Way::Refused, Way::Delta},
    {"DeltaLongerThanOffered",
     [](Deltas& t) {
       t.one_.Size -= 1;  // the object is one byte longer than the index says
       t.PutIndex({t.one_, t.two_});
     },
     Way::Refused, Way::Delta},
    {"DeltaDamaged",
     [](Deltas& t) {
       // Served at its announced length, but not the bytes the index names.
       t.store_.SetHook([key = DeltaKey(t.one_.Sha256), size = t.one_.Size](const std::string& k,
                                                                               httplib::Response& res) {
         if (k != key) return false;
         res.set_content(std::string(static_cast<size_t>(size), 'x'), "application/octet-stream");
         return true;
       });
     },
     Way::Wasted, Way::Delta},
    {"DeltaRebuildsOtherContent",
     [](Deltas& t) {
       // A sound object under its own hash, offered for a chunk it does not rebuild.
       DeltaEntry other = t.Offer(Edited(P1, 3000, '!'), {P1});
       t.one_.Size = other.Size;
       t.one_.Sha256 = other.Sha256;
       t.PutIndex({t.one_, t.two_});
     },
     Way::Wasted, Way::Delta},
    {"BaseChangedOnDisk",
     [](Deltas& t) {
       std::string a = P0 + P1 + P2;
       a[P0.size() + 100] ^= 1;
       WriteText(localPath(t.u_, "a.pak"), a);
     },
     Way::Whole, Way::Delta},
    {"BaseNotOnDisk",
     [](Deltas& t) {
       t.two_.Bases[1].Hash = DigestOf("a chunk no release had");
       t.PutIndex({t.one_, t.two_});
     },
     Way::Delta, Way::Whole},
    {"DeltaNotSmallerThanTheChunk",
     [](Deltas& t) {
       t.one_.Size = t.a2_.Chunks[1].Stored;
       t.PutIndex({t.one_, t.two_});
     },
     Way::Whole, Way::Delta},
    {"SmallerOfferWithoutItsBasePassedOver",
     [](Deltas& t) {
       DeltaEntry bogus = t.one_;
       bogus.Size = 1;
       bogus.Bases[0].Hash = DigestOf("a chunk no release had");
       t.PutIndex({bogus, t.one_, t.two_});
     },
     Way::Delta, Way::Delta},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeltaCases, testing::ValuesIn(kCases), support::CaseName());

// An index whose deltas all fail costs a bounded number of requests and base reads: after a few
// failures the update fetches the rest whole, and says why in the log. The deltas fail because
// the store lacks them, or because every base changed on the disk since it was installed.
struct GiveUpCase {
  const char* Name;
  bool BasesChanged;
  const char* FirstFailure;
};

class GivenUp : public Deltas, public testing::WithParamInterface<GiveUpCase> {};

TEST_P(GivenUp, FailingDeltasAreGivenUpAfterAFew) {
  std::vector<std::string> old, edited;
  for (uint32_t i = 0; i < 3 * patch::kMaxDeltaFailures; ++i) {
    old.push_back(Content(100 + i, 6000));
    edited.push_back(Edited(old.back(), 1000, '*'));
  }
  Install(store_.Publish({store_.AddFile("c.pak", old)}, "1.5"));
  if (GetParam().BasesChanged) {
    std::string changed;
    for (const auto& o : old) changed += Edited(o, 1500, '~');
    WriteText(localPath(u_, "c.pak"), changed);
  }
  File c2 = store_.AddFile("c.pak", edited);
  Channel v = store_.Publish({c2}, "3.0");
  std::vector<DeltaEntry> entries;
  for (size_t i = 0; i < old.size(); ++i) {
    entries.push_back(Offer(edited[i], {old[i]}));
    if (!GetParam().BasesChanged) store_.Drop(DeltaKey(entries.back().Sha256));
  }
  store_.Put(DeltaIndexKey(*Digest::FromHex(v.Manifest.SHA256)),
             EncodeDeltaIndex({*Digest::FromHex(v.Manifest.SHA256), entries}));
  u_.Workers = 1;
  const int before = store_.CountPrefix("deltas/");
  Report r = Install(v);
  EXPECT_EQ(Game("c.pak"), [&] {
    std::string s;
    for (const auto& e : edited) s += e;
    return s;
  }());
  // The packed index (absent), the index, then the deltas until they are given up (none when
  // no base reads back).
  EXPECT_EQ(store_.CountPrefix("deltas/") - before, 2 + (GetParam().BasesChanged ? 0 : patch::kMaxDeltaFailures));
  EXPECT_EQ(store_.CountPrefix("chunks/"), static_cast<int>(old.size() * 2 + 5));
  EXPECT_EQ(r.Deltas, 0);
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find(std::string("premier échec : ") + GetParam().FirstFailure), std::string::npos)
      << logs.back();
}

const GiveUpCase kGiveUpCases[] = {
    {"DeltasMissing", false, "deltas/"},
    {"BasesChangedOnDisk", true, "morceau local modifié"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GivenUp, testing::ValuesIn(kGiveUpCases), support::CaseName());

// A hostile index or hostile deltas cost no more memory than an honest update: a base the index
// states at another size than its chunk's is never read into a buffer of that size, and a delta
// of a few hundred bytes that declares megabytes of content is refused before anything is
// allocated for it. The observable is the peak memory of the update, run in a child process.
struct MemoryCase {
  const char* Name;
  enum { Honest, LyingIndex, Bombs } Attack;
};

class DeltaMemory : public Deltas, public testing::WithParamInterface<MemoryCase> {};

TEST_P(DeltaMemory, AHostileIndexOrDeltaCostsNoMoreMemoryThanAnHonestUpdate) {
  constexpr int kWorkers = 16;
  constexpr size_t kChunks = 3 * patch::kMaxDeltaFailures;
  std::vector<std::string> old, edited;
  for (uint32_t i = 0; i < kChunks; ++i) {
    old.push_back(Content(300 + i, 16000));
    edited.push_back(Edited(old.back(), 2000, '*'));
  }
  const Channel v1 = store_.Publish({store_.AddFile("c.pak", old)}, "1.5");
  const Channel v3 = store_.Publish({store_.AddFile("c.pak", edited)}, "3.0");
  const Digest m = *Digest::FromHex(v3.Manifest.SHA256);
  // Megabytes of zeros in about 300 bytes, declared as the delta's content size.
  const auto bomb = DeltaEncoder(3).Encode({}, B(std::string(kMaxChunkSize, '\0'))).value();
  store_.Put(DeltaKey(DigestOf(bomb)), std::string(bomb.begin(), bomb.end()));

  // Both updates start from release 1.5 in a folder of their own, from this same process state.
  struct Run {
    TempDir Dir;
    std::optional<support::ChildRun> Got;
  } honest, attacked;
  auto update = [&](Run& run, std::vector<DeltaEntry> entries) {
    Updater w = u_;
    w.Dir = run.Dir.path();
    auto [installed, err] = w.Update(ctx_, v1, false);
    ASSERT_FALSE(err) << err.message();
    store_.Put(DeltaIndexKey(m), EncodeDeltaIndex({m, std::move(entries)}));
    std::string want;
    for (const auto& e : edited) want += e;
    run.Got = support::RunInChild([&] {
      w.HTTP = std::make_shared<HttpClient>();
      w.Workers = kWorkers;
      w.OnProgress = nullptr;
      w.OnLog = nullptr;
      auto [report, failed] = w.Update(Context::Background(), v3, false);
      return !failed && ReadText(localPath(w, "c.pak")) == want;
    });
  };
  std::vector<DeltaEntry> honestEntries, attackEntries;
  for (size_t i = 0; i < kChunks; ++i) {
    honestEntries.push_back(Offer(edited[i], {old[i]}));
    DeltaEntry e = honestEntries.back();
    if (GetParam().Attack == MemoryCase::LyingIndex) e.Bases[0].Size = kMaxChunkSize;
    if (GetParam().Attack == MemoryCase::Bombs) {
      e.Size = static_cast<int64_t>(bomb.size());
      e.Sha256 = DigestOf(bomb);
    }
    attackEntries.push_back(e);
  }
  update(honest, honestEntries);
  update(attacked, attackEntries);
  if (!honest.Got || !attacked.Got) GTEST_SKIP() << "no child processes here";
  EXPECT_TRUE(honest.Got->Ok);
  EXPECT_TRUE(attacked.Got->Ok);
  const double mib = 1 << 20;
  std::printf("peak memory of the update: honest %.1f MiB, %s %.1f MiB\n", honest.Got->Peak / mib, GetParam().Name,
              attacked.Got->Peak / mib);
  // A buffer of the chunk ceiling in a few workers at once would be far above this.
  EXPECT_LT(attacked.Got->Peak, honest.Got->Peak + 2 * kMaxChunkSize);
}

const MemoryCase kMemoryCases[] = {
    {"HonestAgain", MemoryCase::Honest},
    {"LyingIndex", MemoryCase::LyingIndex},
    {"DeltaBombs", MemoryCase::Bombs},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeltaMemory, testing::ValuesIn(kMemoryCases), support::CaseName());

}  // namespace
}  // namespace et
