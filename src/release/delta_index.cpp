#include "release/delta_index.h"

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "release/codec.h"

namespace et {
namespace {

Error IndexError(std::string_view what) { return Errorf("index des deltas : {}", what); }

// Hash text as read: null leaves the text empty, which is refused like any other bad hash.
struct EntryText {
  std::string target, base, sha256;
  int64_t base_size = 0, size = 0;
};

Result<DeltaEntry> Checked(const EntryText& t, const DeltaIndexLimits& limits) {
  auto target = Digest::FromHex(t.target);
  auto base = Digest::FromHex(t.base);
  auto sha = Digest::FromHex(t.sha256);
  if (!target || !base || !sha) return Fail(IndexError("empreinte invalide"));
  if (*target == *base) return Fail(IndexError(fmt::format("delta du morceau {} contre lui-même", t.target)));
  if (t.base_size <= 0 || t.base_size > kMaxChunkSize)
    return Fail(IndexError(fmt::format("taille de base {} hors des bornes", t.base_size)));
  if (t.size <= 0 || t.size > limits.max_delta_size)
    return Fail(IndexError(fmt::format("taille de delta {} hors des bornes", t.size)));
  return DeltaEntry{*target, *base, t.base_size, t.size, *sha};
}

auto ByTargetBase(const DeltaEntry& a, const DeltaEntry& b) {
  return std::tie(a.target, a.base) < std::tie(b.target, b.base);
}

}  // namespace

std::span<const DeltaEntry> DeltaIndex::For(const Digest& target) const {
  auto [lo, hi] = std::equal_range(entries.begin(), entries.end(), target, [](const auto& a, const auto& b) {
    auto key = [](const auto& x) -> const Digest& {
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Digest>) return x;
      else return x.target;
    };
    return key(a) < key(b);
  });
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
  json::ObjectReader entryReader;
  entryReader.Bind("target", &t.target)
      .Bind("base", &t.base)
      .Bind("baseSize", &t.base_size)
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

  // The first of a repeated (target, base) pair stands; then each target's smallest first.
  std::stable_sort(entries.begin(), entries.end(), ByTargetBase);
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const DeltaEntry& a, const DeltaEntry& b) {
                              return a.target == b.target && a.base == b.base;
                            }),
                entries.end());
  std::sort(entries.begin(), entries.end(), [](const DeltaEntry& a, const DeltaEntry& b) {
    return std::tie(a.target, a.size, a.base) < std::tie(b.target, b.size, b.base);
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
    out += fmt::format("{{\"target\":\"{}\",\"base\":\"{}\",\"baseSize\":{},\"size\":{},\"sha256\":\"{}\"}}",
                       e.target.Hex(), e.base.Hex(), e.base_size, e.size, e.sha256.Hex());
  }
  out += "]}";
  return out;
}

std::string DeltaIndexKey(const Digest& manifest) { return "deltas/" + manifest.Hex() + ".json"; }

std::string DeltaKey(const Digest& base, const Digest& target) {
  const std::string t = target.Hex();
  return "deltas/" + t.substr(0, 2) + "/" + base.Hex() + "-" + t + ".zst";
}

}  // namespace et
