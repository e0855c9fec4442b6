/*
 * Turns the JSON index into a sorted, de-duplicated and capped list of delta entries, and writes
 * such a list back as JSON. Reading goes through scratch text structs that the bound JSON readers
 * fill; each entry is then checked and converted to digests before it joins the list. The sorting
 * at the end is what lets the lookup by target use binary search, so an index built by hand must
 * keep the same order.
 */
#include "release/delta_index.h"

#include <algorithm>
#include <tuple>

#include "base/encoding/json.h"
#include "release/codec.h"

namespace et {
namespace {

Error IndexError(std::string_view what) { return Errorf("index des deltas : {}", what); }

// Hash text as read: null leaves the text empty, which is refused like any other bad hash.
struct BaseText {
  std::string Hash;
  int64_t Size = 0;
};
struct EntryText {
  std::string Target, Sha256;
  std::vector<BaseText> Bases;
  int64_t Size = 0;
};

// Converts one entry's text to digests and enforces its bounds, stopping at the first rule that
// fails. The upper limits are inclusive: a delta of exactly MaxDeltaSize bytes passes, one of zero
// bytes does not.
Result<DeltaEntry> Checked(const EntryText& t, const DeltaIndexLimits& limits) {
  auto target = Digest::FromHex(t.Target);
  auto sha = Digest::FromHex(t.Sha256);
  if (!target || !sha) return Fail(IndexError("empreinte invalide"));
  if (t.Size <= 0 || t.Size > limits.MaxDeltaSize)
    return Fail(IndexError(fmt::format("taille de delta {} hors des bornes", t.Size)));
  if (t.Bases.empty() || t.Bases.size() > static_cast<size_t>(kMaxDeltaBases))
    return Fail(
        IndexError(fmt::format("{} bases pour un delta, de 1 à {} attendues", t.Bases.size(), kMaxDeltaBases)));
  DeltaEntry e{*target, {}, t.Size, *sha};
  int64_t total = 0;
  for (const BaseText& b : t.Bases) {
    auto hash = Digest::FromHex(b.Hash);
    if (!hash) return Fail(IndexError("empreinte invalide"));
    if (*hash == *target) return Fail(IndexError(fmt::format("delta du morceau {} contre lui-même", t.Target)));
    // total never exceeds kMaxChunkSize, so the subtraction cannot go negative, and comparing this
    // way avoids overflowing a sum with a huge size. After a 5 MiB base, 3 MiB remain: a second
    // base of 4 MiB is refused.
    if (b.Size <= 0 || b.Size > kMaxChunkSize - total)
      return Fail(IndexError(fmt::format("taille de base {} hors des bornes", b.Size)));
    total += b.Size;
    e.Bases.push_back({*hash, b.Size});
  }
  return e;
}

auto ByTargetBases(const DeltaEntry& a, const DeltaEntry& b) {
  return std::tie(a.Target, a.Bases) < std::tie(b.Target, b.Bases);
}

}  // namespace

int64_t DeltaEntry::BaseSize() const {
  int64_t n = 0;
  for (const DeltaBase& b : Bases) n += b.Size;
  return n;
}

// Two binary searches over Entries, which must be ordered by target. The second starts at lo,
// where the entries equal to target come first, so equality splits the rest cleanly. The span
// points into Entries and is valid only while that vector is unchanged.
std::span<const DeltaEntry> DeltaIndex::For(const Digest& target) const {
  auto lo =
      std::partition_point(Entries.begin(), Entries.end(), [&](const DeltaEntry& e) { return e.Target < target; });
  auto hi = std::partition_point(lo, Entries.end(), [&](const DeltaEntry& e) { return e.Target == target; });
  return {lo, hi};
}

Result<DeltaIndex> DecodeDeltaIndex(std::string_view json, const Digest& manifest, const DeltaIndexLimits& limits) {
  if (static_cast<int64_t>(json.size()) > limits.MaxBytes)
    return Fail(IndexError(fmt::format("{} octets, plus que la limite de {}", json.size(), limits.MaxBytes)));
  auto doc = json::Document::Parse(json);
  if (!doc) return Fail(Wrapf(doc.error(), "index des deltas : {}", doc.error().message()));

  int version = 0;
  std::string manifestText;
  std::vector<DeltaEntry> entries;
  Error invalid;  // the index's own refusal, kept apart from the JSON layer's field wrapping
  // Scratch shared by every entry and base: the readers are bound to the members of these two
  // objects, so they are reset in place and their values copied out.
  EntryText t;
  BaseText b;
  json::ObjectReader baseReader;
  baseReader.Bind("hash", &b.Hash).Bind("size", &b.Size);
  json::ObjectReader entryReader;
  entryReader.Bind("target", &t.Target)
      .Field("bases",
             [&](json::Element e) -> Status {
               // Counted before reading: a hostile entry could list bases by the million.
               simdjson::dom::array arr;
               // get() yields an error code, zero on success; a value that is not an array skips
               // the count and is left to ReadList.
               if (!e.get_array().get(arr) && arr.size() > static_cast<size_t>(kMaxDeltaBases)) {
                 invalid = IndexError(fmt::format("{} bases pour un delta, de 1 à {} attendues", arr.size(),
                                                  kMaxDeltaBases));
                 return Fail(invalid);
               }
               return json::ReadList(e, &t.Bases, [&](json::Element item, BaseText* out) -> Status {
                 // Cleared first, or a base lacking a key could inherit the previous base's value.
                 b = BaseText{};
                 if (auto s = baseReader.Read(item); !s) return s;
                 *out = b;
                 return {};
               });
             })
      .Bind("size", &t.Size)
      .Bind("sha256", &t.Sha256);
  json::ObjectReader reader;
  reader.Bind("version", &version).Bind("manifest", &manifestText).Field("deltas", [&](json::Element e) -> Status {
    if (e.is_null()) return {};
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return Fail(json::TypeError("array", e));
    // Counted before anything is kept, so a huge list costs no memory beyond the parse.
    if (static_cast<int64_t>(arr.size()) > limits.MaxEntries) {
      invalid = IndexError(fmt::format("plus de {} deltas", limits.MaxEntries));
      return Fail(invalid);
    }
    std::vector<DeltaEntry> list;
    list.reserve(arr.size());
    for (json::Element item : arr) {
      // Without the reset, an entry with no "bases" key could pass with the bases of the one
      // before.
      t = EntryText{};
      if (auto s = entryReader.Read(item); !s) return s;
      auto entry = Checked(t, limits);
      if (!entry) {
        invalid = entry.error();
        return Fail(invalid);
      }
      list.push_back(*entry);
    }
    entries = std::move(list);  // a repeated key's last list is kept
    return {};
  });
  if (auto s = reader.Read(doc->root()); !s) {
    if (invalid) return Fail(invalid);
    return Fail(Wrapf(s.error(), "index des deltas : {}", s.error().message()));
  }
  if (version != kDeltaIndexVersion) return Fail(IndexError(fmt::format("version {} inconnue", version)));
  if (manifestText != manifest.Hex())
    return Fail(IndexError(fmt::format("décrit le manifeste {}, pas {}", Quote(manifestText), manifest.Hex())));

  // The first of a repeated (target, bases) entry stands; then each target's smallest first.
  std::stable_sort(entries.begin(), entries.end(), ByTargetBases);
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const DeltaEntry& a, const DeltaEntry& b) {
                              return a.Target == b.Target && a.Bases == b.Bases;
                            }),
                entries.end());
  // No two entries share both target and bases any more, so this order has no ties and the result
  // does not depend on the sort being stable.
  std::sort(entries.begin(), entries.end(), [](const DeltaEntry& a, const DeltaEntry& b) {
    return std::tie(a.Target, a.Size, a.Bases) < std::tie(b.Target, b.Size, b.Bases);
  });
  std::vector<DeltaEntry> kept;
  kept.reserve(entries.size());
  int run = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // run is the entry's zero-based rank within its target, counted over dropped entries too. With
    // MaxPerTarget at 8, ranks 0 to 7 stay and the ninth entry, rank 8, goes.
    run = (i > 0 && entries[i - 1].Target == entries[i].Target) ? run + 1 : 0;
    if (run < limits.MaxPerTarget) kept.push_back(entries[i]);
  }
  DeltaIndex index;
  index.Manifest = manifest;
  index.Entries = std::move(kept);
  return index;
}

// Writes the entries unchecked and in the order given. Hex text and integers need no JSON
// escaping; the doubled braces are how fmt prints a single one.
std::string EncodeDeltaIndex(const DeltaIndex& index) {
  std::string out = fmt::format("{{\"version\":{},\"manifest\":\"{}\",\"deltas\":[", kDeltaIndexVersion,
                                index.Manifest.Hex());
  for (size_t i = 0; i < index.Entries.size(); ++i) {
    const DeltaEntry& e = index.Entries[i];
    if (i) out += ',';
    out += fmt::format("{{\"target\":\"{}\",\"bases\":[", e.Target.Hex());
    for (size_t j = 0; j < e.Bases.size(); ++j)
      out += fmt::format("{}{{\"hash\":\"{}\",\"size\":{}}}", j ? "," : "", e.Bases[j].Hash.Hex(), e.Bases[j].Size);
    out += fmt::format("],\"size\":{},\"sha256\":\"{}\"}}", e.Size, e.Sha256.Hex());
  }
  out += "]}";
  return out;
}

std::string DeltaIndexKey(const Digest& manifest) { return "deltas/" + manifest.Hex() + ".json"; }

std::string DeltaKey(const Digest& sha256) {
  const std::string h = sha256.Hex();
  return "deltas/" + h.substr(0, 2) + "/" + h + ".zst";
}

}  // namespace et
