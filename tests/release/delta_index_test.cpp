/*
 * Checks the delta index's JSON form in both directions: what the encoder writes must decode to
 * the same deltas, and the decoder must keep to its limits and turn down malformed text. Small
 * helpers assemble documents by hand from hashes of short labels, so a case can spoil one detail
 * and leave the rest valid. Unless a case is about a mismatch, a document names the same manifest
 * that is passed to the decoder as the expected one. Lookups by target then show which deltas were
 * kept and in what order.
 */
#include "release/delta_index.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "release/hash.h"

namespace et {
namespace {

// The same label gives the same digest, so a test can recompute an expected hash instead of
// storing it.
Digest H(std::string_view name) { return DigestOf(name); }

const Digest kManifest = H("manifest");

// An entry with a single base, whose size is fixed at 1000. The object hash comes from target and
// base but not from `size`, so two entries for one pair differ only in size. `extra` lands right
// after the last value and must bring its own leading comma.
std::string Entry(std::string_view target, std::string_view base, int64_t size, std::string_view extra = "") {
  return fmt::format(R"({{"target":"{}","bases":[{{"hash":"{}","size":1000}}],"size":{},"sha256":"{}"{}}})", target,
                     base, size, H(fmt::format("{}{}", target, base)).Hex(), extra);
}

// An entry whose bases are given as JSON text.
std::string EntryWithBases(std::string_view target, std::string_view bases) {
  return fmt::format(R"({{"target":"{}","bases":{},"size":5,"sha256":"{}"}})", target, bases, H("x").Hex());
}

// `head` goes in before the first key, so it must end with a comma when it isn't empty.
std::string Doc(const std::vector<std::string>& entries, std::string_view head = "") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return fmt::format(R"({{{}"version":1,"manifest":"{}","deltas":[{}]}})", head, kManifest.Hex(), list);
}

TEST(DeltaIndex, EncodedIndexReadsBackAndOffersTheSmallestDeltaFirst) {
  DeltaIndex index;
  index.Manifest = kManifest;
  // t1's larger delta (300) is listed before its smaller one (120), so the order checked below
  // can't simply be the order of insertion.
  index.Entries = {
      {H("t1"), {{H("b1"), 1000}}, 300, H("d1")},
      {H("t2"), {{H("b2"), 2000}, {H("b3"), 10}}, 50, H("d2")},
      {H("t1"), {{H("b2"), 1000}}, 120, H("d3")},
  };
  auto got = DecodeDeltaIndex(EncodeDeltaIndex(index), kManifest);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->Entries.size(), 3u);
  auto t1 = got->For(H("t1"));
  // The size is asserted before indexing, because a failed ASSERT leaves the test while an EXPECT
  // would go on to read past the end.
  ASSERT_EQ(t1.size(), 2u);
  EXPECT_EQ(t1[0].Bases, (std::vector<DeltaBase>{{H("b2"), 1000}}));
  EXPECT_EQ(t1[0].Size, 120);
  EXPECT_EQ(t1[0].Sha256, H("d3"));
  EXPECT_EQ(t1[1].Bases, (std::vector<DeltaBase>{{H("b1"), 1000}}));
  auto t2 = got->For(H("t2"));
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].Bases, (std::vector<DeltaBase>{{H("b2"), 2000}, {H("b3"), 10}}));
  EXPECT_EQ(t2[0].BaseSize(), 2010);
  EXPECT_TRUE(got->For(H("t3")).empty());
  EXPECT_EQ(DeltaIndexKey(kManifest), "deltas/" + kManifest.Hex() + ".json");
  const std::string d = H("d1").Hex();
  EXPECT_EQ(DeltaKey(H("d1")), "deltas/" + d.substr(0, 2) + "/" + d + ".zst");
}

TEST(DeltaIndex, ReadsByTheCommonRulesAndBoundsWhatItKeeps) {
  const std::string t = H("t").Hex(), a = H("a").Hex(), b = H("b").Hex(), c = H("c").Hex();
  DeltaIndexLimits two;
  two.MaxPerTarget = 2;
  // Keys matched ignoring case, unknown keys ignored, a repeated entry once (the first), and
  // beyond the per-target limit the larger deltas dropped.
  std::string text = Doc({Entry(t, a, 500, R"(,"note":"x")"), Entry(t, a, 10), Entry(t, b, 400), Entry(t, c, 300)},
                         R"("Extra":{"x":[1]},)");
  // The nine characters replaced are the key with both its quotes.
  text.replace(text.find("\"version\""), 9, "\"VERSION\"");
  auto got = DecodeDeltaIndex(text, kManifest, two);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Base a appears at 500 and again at 10. The first one stands, leaving 500, 400 and 300, and the
  // limit of two drops the 500. Had the later duplicate won, a would lead the list at 10.
  auto list = got->For(H("t"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Bases.at(0).Hash, H("c"));
  EXPECT_EQ(list[1].Bases.at(0).Hash, H("b"));

  // No list, or a null one, offers nothing.
  for (std::string_view deltas : {"", R"(,"deltas":null)"}) {
    auto empty = DecodeDeltaIndex(fmt::format(R"({{"version":1,"manifest":"{}"{}}})", kManifest.Hex(), deltas),
                                  kManifest);
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_TRUE(empty->Entries.empty());
  }
}

TEST(DeltaIndex, HostileDocumentsAreRefusedWhole) {
  const std::string t = H("t").Hex(), b = H("b").Hex();
  DeltaIndexLimits small;
  // Two entries carry six hashes of 64 digits and the manifest a seventh, 448 characters before
  // any punctuation, so that document is over 400.
  small.MaxBytes = 400;
  DeltaIndexLimits one;
  one.MaxEntries = 1;
  std::string upper = t;
  // The length stays right, so letter case is all that is wrong with this hash.
  upper[0] = 'A';
  struct Case {
    const char* Name;
    std::string Text;
    DeltaIndexLimits Limits;
    std::string Error;  // a part of the message
  };
  // Most cases patch a valid document, and the replaced lengths depend on the helpers' exact
  // layout: 11 covers the version key with its value, 66 a 64-digit hash with its quotes.
  // Searching for a size of 5 skips the base's 1000 and finds the delta's own. The ceiling is
  // 8388608: bases of 8388000 and 609 each fit but total 8388609, and the error names the one that
  // crosses it. A missing version is reported as 0.
  const Case cases[] = {
      {"not JSON", "{\"version\":1,", {}, "index des deltas : json"},
      {"text after the value", Doc({}) + "x", {}, "index des deltas : json"},
      {"a list, not an object", "[]", {}, "index des deltas : json"},
      {"longer than the limit", Doc({Entry(t, b, 5), Entry(b, t, 5)}), small, "plus que la limite de 400"},
      {"more entries than the limit", Doc({Entry(t, b, 5), Entry(t, H("c").Hex(), 5)}), one, "plus de 1 deltas"},
      {"another version", Doc({}).replace(1, 11, "\"version\":2"), {}, "version 2 inconnue"},
      {"no version", fmt::format(R"({{"manifest":"{}"}})", kManifest.Hex()), {}, "version 0 inconnue"},
      {"another manifest", fmt::format(R"({{"version":1,"manifest":"{}"}})", H("other").Hex()), {}, "décrit le manifeste"},
      {"deltas not a list", fmt::format(R"({{"version":1,"manifest":"{}","deltas":{{}}}})", kManifest.Hex()), {}, "tableau"},
      {"an entry not an object", Doc({"7"}), {}, "objet"},
      {"an upper-case hash", Doc({Entry(upper, b, 5)}), {}, "empreinte invalide"},
      {"a short hash", Doc({Entry(t.substr(1), b, 5)}), {}, "empreinte invalide"},
      {"a null base hash", Doc({Entry(t, b, 5).replace(Entry(t, b, 5).find("\"" + b + "\""), 66, "null")}), {}, "empreinte invalide"},
      {"a null base", Doc({EntryWithBases(t, "[null]")}), {}, "empreinte invalide"},
      {"no object hash", Doc({fmt::format(R"({{"target":"{}","bases":[{{"hash":"{}","size":1}}],"size":5}})", t, b)}), {}, "empreinte invalide"},
      {"a delta of a chunk against itself", Doc({Entry(t, t, 5)}), {}, "contre lui-même"},
      {"itself among other bases", Doc({EntryWithBases(t, fmt::format(R"([{{"hash":"{}","size":1}},{{"hash":"{}","size":1}}])", b, t))}), {}, "contre lui-même"},
      {"no base", Doc({EntryWithBases(t, "[]")}), {}, "0 bases pour un delta"},
      {"no bases list", Doc({EntryWithBases(t, "null")}), {}, "0 bases pour un delta"},
      {"five bases", Doc({EntryWithBases(t, fmt::format("[{0},{0},{0},{0},{0}]", fmt::format(R"({{"hash":"{}","size":1}})", b)))}), {}, "5 bases pour un delta"},
      {"bases above the ceiling together", Doc({EntryWithBases(t, fmt::format(R"([{{"hash":"{}","size":8388000}},{{"hash":"{}","size":609}}])", b, H("c").Hex()))}), {}, "taille de base 609"},
      {"bases not a list", Doc({EntryWithBases(t, "{}")}), {}, "tableau"},
      {"a size of zero", Doc({Entry(t, b, 0)}), {}, "taille de delta 0"},
      {"a negative size", Doc({Entry(t, b, -5)}), {}, "taille de delta -5"},
      {"a size above the ceiling", Doc({Entry(t, b, (8 << 20) + 1)}), {}, "taille de delta 8388609"},
      {"a base above the ceiling", Doc({Entry(t, b, 5).replace(Entry(t, b, 5).find("1000"), 4, "8388609")}), {}, "taille de base 8388609"},
      {"a base of size zero", Doc({Entry(t, b, 5).replace(Entry(t, b, 5).find("1000"), 4, "0")}), {}, "taille de base 0"},
      {"a size as text", Doc({Entry(t, b, 5).replace(Entry(t, b, 5).find("\"size\":5"), 8, "\"size\":\"5\"")}), {}, "entier"},
      {"a size with a fraction", Doc({Entry(t, b, 5).replace(Entry(t, b, 5).find("\"size\":5"), 8, "\"size\":5.5")}), {}, "fraction"},
      {"a size beyond 64 bits", Doc({Entry(t, b, 5).replace(Entry(t, b, 5).find("\"size\":5"), 8, "\"size\":99999999999999999999")}), {}, "index des deltas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = DecodeDeltaIndex(c.Text, kManifest, c.Limits);
    // Stops at the first document wrongly accepted, since reading the error below needs a failed
    // result.
    ASSERT_FALSE(got.has_value()) << c.Text;
    EXPECT_NE(got.error().message().find(c.Error), std::string::npos) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("index des deltas : ")) << got.error().message();
  }
}

}  // namespace
}  // namespace et
