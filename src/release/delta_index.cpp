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
  std::string hash;
  int64_t size = 0;
};
struct EntryText {
  std::string target, sha256;
  std::vector<BaseText> bases;
  int64_t size = 0;
};

Result<DeltaEntry> Checked(const EntryText& t, const DeltaIndexLimits& limits) {
  auto target = Digest::FromHex(t.target);
  auto sha = Digest::FromHex(t.sha256);
  if (!target || !sha) return Fail(IndexError("empreinte invalide"));
  if (t.size <= 0 || t.size > limits.max_delta_size)
    return Fail(IndexError(fmt::format("taille de delta {} hors des bornes", t.size)));
  if (t.bases.empty() || t.bases.size() > static_cast<size_t>(kMaxDeltaBases))
    return Fail(
        IndexError(fmt::format("{} bases pour un delta, de 1 à {} attendues", t.bases.size(), kMaxDeltaBases)));
  DeltaEntry e{*target, {}, t.size, *sha};
  int64_t total = 0;
  for (const BaseText& b : t.bases) {
    auto hash = Digest::FromHex(b.hash);
    if (!hash) return Fail(IndexError("empreinte invalide"));
    if (*hash == *target) return Fail(IndexError(fmt::format("delta du morceau {} contre lui-même", t.target)));
    if (b.size <= 0 || b.size > kMaxChunkSize - total)
      return Fail(IndexError(fmt::format("taille de base {} hors des bornes", b.size)));
    total += b.size;
    e.bases.push_back({*hash, b.size});
  }
  return e;
}

auto ByTargetBases(const DeltaEntry& a, const DeltaEntry& b) {
  return std::tie(a.target, a.bases) < std::tie(b.target, b.bases);
}

}  // namespace

int64_t DeltaEntry::BaseSize() const {
  int64_t n = 0;
  for (const DeltaBase& b : bases) n += b.size;
  return n;
}

std::span<const DeltaEntry> DeltaIndex::For(const Digest& target) const {
  auto lo =
      std::partition_point(entries.begin(), entries.end(), [&](const DeltaEntry& e) { return e.target < target; });
  auto hi = std::partition_point(lo, entries.end(), [&](const DeltaEntry& e) { return e.target == target; });
  return {lo, hi};
}

Result<DeltaIndex> DecodeDeltaIndex(std::string_view json, const Digest& manifest, const DeltaIndexLimits& limits) {
  if (static_cast<int64_t>(json.size()) > limits.max_bytes)
    return Fail(IndexError(fmt::format("{} octets, plus que la limite de {}", json.size(), limits.max_bytes)));
  auto doc = json::Document::Parse(json);
  if (!doc) return Fail(Wrapf(doc.error(), "index des deltas : {}", doc.error().message()));

  int version = 0;
  std::string manifestText;
  std::vector<DeltaEntry> entries;
  Error invalid;  // the index's own refusal, kept apart from the JSON layer's field wrapping
  EntryText t;
  BaseText b;
  json::ObjectReader baseReader;
  baseReader.Bind("hash", &b.hash).Bind("size", &b.size);
  json::ObjectReader entryReader;
  entryReader.Bind("target", &t.target)
      .Field("bases",
             [&](json::Element e) -> Status {
               // Counted before reading: a hostile entry could list bases by the million.
               simdjson::dom::array arr;
               if (!e.get_array().get(arr) && arr.size() > static_cast<size_t>(kMaxDeltaBases)) {
                 invalid = IndexError(fmt::format("{} bases pour un delta, de 1 à {} attendues", arr.size(),
                                                  kMaxDeltaBases));
                 return Fail(invalid);
               }
               return json::ReadList(e, &t.bases, [&](json::Element item, BaseText* out) -> Status {
                 b = BaseText{};
                 if (auto s = baseReader.Read(item); !s) return s;
                 *out = b;
                 return {};
               });
             })
      .Bind("size", &t.size)
      .Bind("sha256", &t.sha256);
  json::ObjectReader reader;
  reader.Bind("version", &version).Bind("manifest", &manifestText).Field("deltas", [&](json::Element e) -> Status {
    if (e.is_null()) return {};
    simdjson::dom::array arr;
    if (e.get_array().get(arr)) return Fail(json::TypeError("array", e));
    // Counted before anything is kept, so a huge list costs no memory beyond the parse.
    if (static_cast<int64_t>(arr.size()) > limits.max_entries) {
      invalid = IndexError(fmt::format("plus de {} deltas", limits.max_entries));
      return Fail(invalid);
    }
    std::vector<DeltaEntry> list;
    list.reserve(arr.size());
    for (json::Element item : arr) {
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
                              return a.target == b.target && a.bases == b.bases;
                            }),
                entries.end());
  std::sort(entries.begin(), entries.end(), [](const DeltaEntry& a, const DeltaEntry& b) {
    return std::tie(a.target, a.size, a.bases) < std::tie(b.target, b.size, b.bases);
  });
  std::vector<DeltaEntry> kept;
  kept.reserve(entries.size());
  int run = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    run = (i > 0 && entries[i - 1].target == entries[i].target) ? run + 1 : 0;
    if (run < limits.max_per_target) kept.push_back(entries[i]);
  }
  DeltaIndex index;
  index.manifest = manifest;
  index.entries = std::move(kept);
  return index;
}

std::string EncodeDeltaIndex(const DeltaIndex& index) {
  std::string out = fmt::format("{{\"version\":{},\"manifest\":\"{}\",\"deltas\":[", kDeltaIndexVersion,
                                index.manifest.Hex());
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const DeltaEntry& e = index.entries[i];
    if (i) out += ',';
    out += fmt::format("{{\"target\":\"{}\",\"bases\":[", e.target.Hex());
    for (size_t j = 0; j < e.bases.size(); ++j)
      out += fmt::format("{}{{\"hash\":\"{}\",\"size\":{}}}", j ? "," : "", e.bases[j].hash.Hex(), e.bases[j].size);
    out += fmt::format("],\"size\":{},\"sha256\":\"{}\"}}", e.size, e.sha256.Hex());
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
