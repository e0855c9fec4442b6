/*
 * Checks how a release offers deltas, small patches that rebuild its new chunks from chunks of
 * earlier releases. The PlanDeltas test works on made-up manifests and looks only at which old
 * chunks are chosen as bases. The DeltaReleaseTest cases publish the sample game to a store, read
 * back its descriptor, manifest and delta index, and rebuild the chunks or damage the files to see
 * what verify reports. Each step is reached through the one before: the descriptor gives the
 * manifest's hash, the hash names the index, and the index names the deltas.
 */
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "delta_writer.h"
#include "publish_fixture.h"
#include "release/channel.h"
#include "release/codec.h"
#include "release/delta.h"
#include "release/delta_index.h"
#include "release/packed_text.h"
#include "release/hash.h"
#include "verify_command.h"

namespace et::testing_publish {
namespace {

constexpr const char* kT1 = "2025-03-01T18:00:00Z";
constexpr const char* kT2 = "2025-04-01T18:00:00Z";
constexpr const char* kT3 = "2025-05-01T18:00:00Z";

// The hash is taken from the name instead of any content, so equal names mean equal chunks and no
// bytes are needed. Stored and plain size are the same.
Chunk C(std::string_view name, int64_t size) { return Chunk{DigestOf(name), size, size}; }

// The file's size is the sum of its chunks. Its hash covers the chunk hashes written as hex, not
// file content, which is enough to make files with the same chunks equal and others different.
File F(std::string path, std::vector<Chunk> chunks) {
  File f{std::move(path), 0, {}, std::move(chunks)};
  for (const Chunk& c : f.Chunks) f.Size += c.Size;
  std::string all;
  for (const Chunk& c : f.Chunks) all += c.Hash.Hex();
  f.SHA256 = DigestOf(all);
  return f;
}

TEST(PlanDeltas, EachNewChunkMeetsTheOldChunksUnderItInTheSamePath) {
  Manifest old;
  old.Files = {F("a.pak", {C("a1", 100), C("a2", 100), C("a3", 100)}),
               F("b.pak", {C("b1", 50)}),
               F("c.pak", {C("c1", 10), C("c2", 10), C("c3", 10), C("c4", 10), C("c5", 10), C("c6", 10)}),
               F("same.pak", {C("s1", 10)}),
               F("gone.pak", {C("g1", 70)})};
  Manifest next;
  next.Files = {
      // Edits moved the boundaries: x1 covers 0..95 (in a1), x2 95..205 (across a1, a2 and
      // a3), x3 and x4 split a3; x5 lies past the old end, where nothing stood.
      F("a.pak", {C("x1", 95), C("x2", 110), C("x3", 60), C("x4", 35), C("x5", 40)}),
      // A chunk the old release holds (elsewhere too) needs no delta; b1 grew into y1.
      F("b.pak", {C("s1", 10), C("y1", 60)}),
      // w1 (5..60) lies across six old chunks: the four it overlaps most stay, in file order.
      // c0 is new too, in c1.
      F("c.pak", {C("c0", 5), C("w1", 55)}),
      F("same.pak", {C("s1", 10)}),
      // A new path has nothing at the same place.
      F("moved.pak", {C("g1", 30), C("z1", 40)}),
  };
  // Turns the planned pairs back into readable names by hashing each known name and comparing,
  // with the bases joined by a plus sign. A digest missing from the list shows as "?" and fails
  // the comparison.
  auto names = [](const std::vector<DeltaPair>& pairs) {
    std::vector<std::pair<std::string, std::string>> out;
    auto name = [](const Digest& d) {
      for (const char* n : {"a1", "a2", "a3", "b1", "c0", "c1", "c2", "c3", "c4", "c5", "o1", "x1", "x2", "x3", "x4", "x5", "y1",
                            "w1"})
        if (DigestOf(std::string_view(n)) == d) return std::string(n);
      return std::string("?");
    };
    for (const DeltaPair& p : pairs) {
      std::string bases;
      for (const Chunk& b : p.Bases) bases += (bases.empty() ? "" : "+") + name(b.Hash);
      out.emplace_back(bases, name(p.Target.Hash));
    }
    return out;
  };
  using Names = std::vector<std::pair<std::string, std::string>>;
  // The last two arguments cap the deltas per target and in all; here neither is reached. w1
  // covers 5 bytes of c1 and 10 of each of c2 to c6, so five chunks tie for four places and the
  // earlier ones win: c2 to c5.
  EXPECT_EQ(names(PlanDeltas(next, std::span(&old, 1), 8, 100)),
            (Names{{"a1", "x1"}, {"a1+a2+a3", "x2"}, {"a3", "x3"}, {"a3", "x4"}, {"b1", "y1"}, {"c1", "c0"}, {"c2+c3+c4+c5", "w1"}}));

  // Two earlier releases: a target gets one delta per distinct set of bases (y1 against b1
  // once), within the per-target and overall caps.
  Manifest older = old;
  // o1 spans 0..300 and so lies under x1 to x4 but not x5, which starts at 300. The other files
  // are unchanged, so their sets of bases repeat and bring no second delta.
  older.Files[0] = F("a.pak", {C("o1", 300)});
  const Manifest both[] = {old, older};
  EXPECT_EQ(names(PlanDeltas(next, both, 8, 100)),
            (Names{{"a1", "x1"}, {"a1+a2+a3", "x2"}, {"a3", "x3"}, {"a3", "x4"}, {"b1", "y1"}, {"c1", "c0"}, {"c2+c3+c4+c5", "w1"},
                   {"o1", "x1"}, {"o1", "x2"}, {"o1", "x3"}, {"o1", "x4"}}));
  // With one delta per target, the seven targets x1 to x4, y1, c0 and w1 keep one each out of the
  // eleven pairs above.
  EXPECT_EQ(PlanDeltas(next, both, 1, 100).size(), 7u);
  EXPECT_EQ(PlanDeltas(next, both, 8, 3).size(), 3u);
}

// Reads a store back the way a client would and turns its parts into values. A part that cannot be
// read is recorded as a test failure and replaced by an empty value, so the test goes on to its
// own checks.
class DeltaReleaseTest : public PublishTest {
 protected:
  std::string At(const std::string& key) const { return Store() + "/" + key; }

  // The signature is checked on opening, so a descriptor signed with another key fails here.
  Channel Live(const std::string& store) const {
    auto c = OpenChannel(ReadFile(store + "/" + ChannelKey("live")).value(), ReadPublicKey(PubFile()).value());
    EXPECT_TRUE(c.has_value());
    return c.value_or(Channel{});
  }
  Manifest ManifestOf(const std::string& store, const Channel& c) const {
    auto m = DecodeManifest(ReadText(store + "/" + ManifestKey(c.Manifest.SHA256)));
    EXPECT_TRUE(m.has_value());
    return m.value_or(Manifest{});
  }
  DeltaIndex IndexOf(const std::string& store, const Channel& c) const {
    Digest h = *Digest::FromHex(c.Manifest.SHA256);
    // The manifest's hash both names the index and is passed to the decoder.
    auto index = DecodeDeltaIndex(ReadText(store + "/" + DeltaIndexKey(h)), h);
    EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().message());
    return index.value_or(DeltaIndex{});
  }
  VerifyReport Verify(const std::string& store) const {
    VerifyOptions o;
    o.Store = store;
    o.PubFile = PubFile();
    auto r = VerifyStore(o, Context::Background(), nullptr);
    EXPECT_TRUE(r.has_value());
    return r.value_or(VerifyReport{});
  }
  // Versions 1 and 2 of the sample game published one after the other.
  ReleaseSummary PublishBoth(int depth = kDefaultDeltaDepth) {
    ReleaseOptions o1 = Options(Game(1, "v1"), "1.0.0", kT1), o2 = Options(Game(2, "v2"), "2.0.0", kT2);
    o1.DeltaDepth = o2.DeltaDepth = depth;
    EXPECT_TRUE(Publish(o1).has_value());
    // The descriptor of 1.0.0 has to be read between the two releases, since the second one
    // replaces it under the same key.
    v1_ = Live(Store());
    auto r = Publish(o2);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r.value_or(ReleaseSummary{});
  }
  Channel v1_;
};

TEST_F(DeltaReleaseTest, AChangedGameGetsDeltasThatRebuildItsNewChunksFromTheOldOnes) {
  ReleaseSummary r = PublishBoth();
  const DeltaTotals& d = r.Deltas;
  EXPECT_EQ(d.Earlier, 1);
  ASSERT_GT(d.Offered, 0);
  // The store was new, so no delta could have been there already and each one offered was also
  // written.
  EXPECT_EQ(d.Written, d.Offered);
  EXPECT_LT(d.OfferedBytes * 4, d.ReplacedBytes);  // the sample game's edits are small

  const Channel v2 = Live(Store());
  const Manifest m1 = ManifestOf(Store(), v1_), m2 = ManifestOf(Store(), v2);
  // Keyed by hash, so a chunk used in several files counts once, and an index entry, which holds
  // only hashes and sizes, can be matched with its full chunk.
  std::map<Digest, Chunk> old, next;
  for (const File& f : m1.Files)
    for (const Chunk& c : f.Chunks) old[c.Hash] = c;
  for (const File& f : m2.Files)
    for (const Chunk& c : f.Chunks) next[c.Hash] = c;
  const DeltaIndex index = IndexOf(Store(), v2);
  ASSERT_EQ(static_cast<int64_t>(index.Entries.size()), d.Offered);
  for (const DeltaEntry& e : index.Entries) {
    ASSERT_TRUE(next.contains(e.Target));
    EXPECT_FALSE(old.contains(e.Target));
    // A delta is worth offering only if it is small enough beside the stored chunk. The limit is
    // counted in quarters to stay in whole numbers: were the constant 3, a chunk stored in 1000
    // bytes would allow a delta of 750 bytes but not 751.
    EXPECT_LE(e.Size * 4, next[e.Target].Stored * kDeltaKeepQuarters);
    auto delta = ReadFile(At(DeltaKey(e.Sha256)));
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(DigestOf(*delta), e.Sha256);
    // The bases are decoded and joined in the order the entry lists them. The delta refers to
    // positions in that joined text, so another order would rebuild the wrong bytes.
    std::vector<uint8_t> prefix;
    for (const DeltaBase& b : e.Bases) {
      ASSERT_TRUE(old.contains(b.Hash));
      EXPECT_EQ(b.Size, old[b.Hash].Size);
      auto base = DecodeChunk(ReadFile(At(ChunkKey(b.Hash))).value(), old[b.Hash]);
      ASSERT_TRUE(base.has_value());
      prefix.insert(prefix.end(), base->begin(), base->end());
    }
    EXPECT_TRUE(ApplyDelta(*delta, prefix, next[e.Target]).has_value());
  }
  VerifyReport v = Verify(Store());
  // The message is evaluated only when the check fails, and then the list has a first element.
  EXPECT_TRUE(v.Problems.empty()) << v.Problems.front();
  EXPECT_EQ(v.Deltas, d.Offered);

  // The same game again, diffed against the release before it alone: nothing new, no delta and
  // no index.
  ReleaseOptions same = Options(Path("v2"), "2.0.1", kT3);
  // Depth 1 looks back at 2.0.0 alone, which has the same content. Looking further would reach
  // 1.0.0 and bring back the changes between the two versions.
  same.DeltaDepth = 1;
  auto again = Publish(same);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Deltas.Candidates, 0);
  EXPECT_EQ(again->Deltas.Offered, 0);
  EXPECT_FALSE(fs::exists(At(DeltaIndexKey(*Digest::FromHex(again->Channel.Manifest.SHA256)))));
  EXPECT_TRUE(Verify(Store()).Problems.empty());
}

TEST_F(DeltaReleaseTest, DepthZeroWritesNoDeltaAtAll) {
  ReleaseSummary r = PublishBoth(0);
  EXPECT_EQ(r.Deltas.Earlier, 0);
  EXPECT_EQ(r.Deltas.Offered, 0);
  EXPECT_FALSE(fs::exists(At("deltas")));
  VerifyReport v = Verify(Store());
  EXPECT_TRUE(v.Problems.empty());
  EXPECT_EQ(v.Deltas, 0);
}

TEST_F(DeltaReleaseTest, ARunStoppedBeforeItsIndexCompletesReusingSoundDeltas) {
  ReleaseSummary first = PublishBoth();
  // One delta is damaged below and at least one more has to remain for the reuse to show.
  ASSERT_GT(first.Deltas.Offered, 1);
  // The store as a run stopped after its delta objects left it: v1's descriptor still current,
  // no index, and one object damaged by the stop.
  const DeltaIndex index = IndexOf(Store(), Live(Store()));
  const Digest m2 = index.Manifest;
  ASSERT_TRUE(fs::remove(At(DeltaIndexKey(m2))));
  // With the descriptor gone, publishing 1.0.0 again starts the channel afresh, so 2.0.0 once more
  // has exactly one earlier release to be compared with.
  ASSERT_TRUE(fs::remove(At(ChannelKey("live"))));
  const DeltaEntry& victim = index.Entries.front();
  // The file still exists under its name but no longer matches its hash. A publisher that only
  // looked for the file would take it as already stored.
  ASSERT_TRUE(WriteFileAtomic(At(DeltaKey(victim.Sha256)), "cut").has_value());
  ReleaseOptions o1 = Options(Path("v1"), "1.0.0", kT1);
  ASSERT_TRUE(Publish(o1).has_value());

  auto r = Publish(Options(Path("v2"), "2.0.0", kT2));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Deltas.Offered, first.Deltas.Offered);
  // Only the damaged delta is written again. The others are found sound and counted as reused, so
  // together they make up the same offer as the first run.
  EXPECT_EQ(r->Deltas.Written, 1);
  EXPECT_EQ(r->Deltas.Reused, first.Deltas.Offered - 1);
  EXPECT_TRUE(fs::exists(At(DeltaIndexKey(m2))));
  EXPECT_TRUE(Verify(Store()).Problems.empty());
}

TEST_F(DeltaReleaseTest, VerifyNamesEveryDeltaThatWouldNotRebuildItsChunk) {
  PublishBoth();
  const Channel v2 = Live(Store());
  const DeltaIndex index = IndexOf(Store(), v2);
  ASSERT_FALSE(index.Entries.empty());
  const DeltaEntry e = index.Entries.front();
  const std::string deltaKey = DeltaKey(e.Sha256);
  const std::string indexKey = DeltaIndexKey(index.Manifest);

  struct Case {
    const char* Name;
    // Receives the folder of a copied store and damages that copy; the original stays intact for
    // the following cases.
    std::function<void(const std::string& store)> Fault;
    std::string Problem;  // a part of the one problem expected
  };
  const Case cases[] = {
      {"a missing delta", [&](const std::string& s) { fs::remove(s + "/" + deltaKey); },
       deltaKey + ": missing (delta of chunk " + e.Target.Hex().substr(0, 12) + ")"},
      {"a damaged delta",
       [&](const std::string& s) {
         std::string bytes = ReadText(s + "/" + deltaKey);
         bytes[bytes.size() / 2] ^= 1;
         ASSERT_TRUE(WriteFileAtomic(s + "/" + deltaKey, bytes).has_value());
       },
       deltaKey + ": content does not match its hash"},
      {"a delta that rebuilds other content, listed with its own hash",
       [&](const std::string& s) {
         // The wrong delta is a valid one: it is encoded from a real base, but for content with
         // one bit changed. Its size and hash are then listed correctly in the index, so neither
         // check on the file itself can catch it, only rebuilding the chunk does.
         const DeltaBase& b = e.Bases.front();
         auto base = DecodeChunk(ReadFile(s + "/" + ChunkKey(b.Hash)).value(), Chunk{b.Hash, b.Size, 0});
         ASSERT_TRUE(base.has_value());
         std::vector<uint8_t> other = *base;
         other[0] ^= 1;
         auto wrong = DeltaEncoder(3).Encode(*base, other);
         ASSERT_TRUE(wrong.has_value());
         // The new hash may place the delta in a folder that the store does not have yet.
         fs::create_directories(fs::path(s + "/" + DeltaKey(DigestOf(*wrong))).parent_path());
         ASSERT_TRUE(WriteFileAtomic(s + "/" + DeltaKey(DigestOf(*wrong)),
                                     std::string_view(reinterpret_cast<const char*>(wrong->data()), wrong->size()))
                         .has_value());
         DeltaIndex changed = index;
         changed.Entries.front().Size = static_cast<int64_t>(wrong->size());
         changed.Entries.front().Sha256 = DigestOf(*wrong);
         ASSERT_TRUE(WriteFileAtomic(s + "/" + indexKey, EncodeDeltaIndex(changed)).has_value());
       },
       ".zst: delta du morceau " + e.Target.Hex().substr(0, 12)},
      {"a damaged index", [&](const std::string& s) { ASSERT_TRUE(WriteFileAtomic(s + "/" + indexKey, "{").has_value()); },
       indexKey + ": index des deltas : json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The folder is numbered by the case's position in the array, so each fault starts from a
    // fresh copy and the expected count stays at one problem.
    const std::string store = Path(std::string("case-") + std::to_string(&c - cases));
    fs::copy(Store(), store, fs::copy_options::recursive);
    // The document alone, as an older publisher left it: the cases change only it.
    fs::remove(store + "/" + PackedDeltaIndexKey(index.Manifest));
    c.Fault(store);
    VerifyReport v = Verify(store);
    ASSERT_EQ(v.Problems.size(), 1u) << (v.Problems.empty() ? "" : v.Problems.front());
    EXPECT_NE(v.Problems.front().find(c.Problem), std::string::npos) << v.Problems.front();
  }
}


// The packed forms: counted in the report, each unpacking to its document, and every one that
// does not named by verify.
TEST_F(DeltaReleaseTest, PackedFormsAreReportedAndVerified) {
  ReleaseSummary s = PublishBoth();
  const Channel c = Live(Store());
  const Digest m = *Digest::FromHex(c.Manifest.SHA256);
  const std::string manifest = ReadText(At(ManifestKey(c.Manifest.SHA256)));
  // The manifest alone, and against version 1's manifest.
  EXPECT_EQ(s.Packed.Objects, 2);
  EXPECT_EQ(s.Packed.Patches, 1);
  EXPECT_GT(s.Deltas.PackedIndexBytes, 0);
  EXPECT_LT(s.Deltas.PackedIndexBytes, s.Deltas.IndexBytes);
  // Successive manifests share most of their text, so the patch against version 1's manifest must
  // take less than a quarter of the plain document.
  EXPECT_LT(s.Packed.SmallestPatch * 4, static_cast<int64_t>(manifest.size()));
  VerifyReport sound = Verify(Store());
  EXPECT_TRUE(sound.Problems.empty()) << sound.Problems.front();
  // Two packed forms of the manifest and one of the delta index.
  EXPECT_EQ(sound.Packed, 3);

  const std::string packed = PackedManifestKey(c.Manifest.SHA256);
  // A valid packed file whose text has one extra space: it unpacks without error and is wrong only
  // when compared with the manifest. The index below is damaged the other way and cannot be
  // unpacked at all.
  auto other = PackText(B(manifest + " "), {}, 3).value();
  ASSERT_TRUE(WriteFileAtomic(At(packed), std::string_view(reinterpret_cast<const char*>(other.data()), other.size()))
                  .has_value());
  ASSERT_TRUE(WriteFileAtomic(At(PackedDeltaIndexKey(m)), "not a frame").has_value());
  VerifyReport bad = Verify(Store());
  ASSERT_EQ(bad.Problems.size(), 2u);
  EXPECT_NE(bad.Problems[0].find(packed), std::string::npos) << bad.Problems[0];
  EXPECT_NE(bad.Problems[1].find(PackedDeltaIndexKey(m) + ": does not unpack"), std::string::npos) << bad.Problems[1];
}


}  // namespace
}  // namespace et::testing_publish
