#include "list_command.h"

#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/encoding/json.h"
#include "history.h"
#include "keys.h"
#include "progress_line.h"
#include "store_objects.h"

namespace et {
namespace {

UpdateCost CostFrom(const ReleaseContent& to, const ReleaseContent* from, const std::string& from_version) {
  UpdateCost c;
  c.from = from_version;
  c.bytes = to.manifest.Size;
  c.chunks = static_cast<int64_t>(to.chunks.size());
  for (const auto& [hash, stored] : to.chunks) {
    if (from && from->chunks.contains(hash)) c.reused++;
    else c.bytes += stored;
  }
  return c;
}

}  // namespace

Result<StoreListing> ListStore(const ListOptions& o) {
  auto pub = ReadPublicKey(o.pub_file);
  if (!pub) return Fail(pub.error());
  auto root = Stat(o.store);
  if (!root || !root->dir) return Fail(Errorf("store folder {} does not exist", o.store));
  StoreDir store(o.store);
  auto folder = Folder::Open(o.store);
  if (!folder) return Fail(folder.error());
  auto h = LoadHistory(store, *pub);
  if (!h) return Fail(h.error());
  StoreListing l;
  l.notes = h->notes;

  // Each release read once, whichever channels keep it.
  std::map<std::string, std::optional<ReleaseContent>> contents;
  std::unordered_set<std::string> referenced;
  auto content = [&](const Channel& c) -> const ReleaseContent* {
    auto [it, fresh] = contents.try_emplace(ReleaseIdentity(c));
    if (fresh) {
      auto r = ReadReleaseContent(store, c);
      if (r) {
        for (std::string& key : ReferencedKeys(*r)) referenced.insert(std::move(key));
        it->second = std::move(*r);
      } else {
        l.notes.push_back(fmt::format("version {} of channel {}: {}", Quote(c.Version), Quote(c.Channel), r.error()));
      }
    }
    return it->second ? &*it->second : nullptr;
  };

  for (const auto& [name, records] : h->channels) {
    if (records.empty()) continue;
    ChannelListing ch;
    ch.name = name;
    std::unordered_set<std::string> seen;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->IsPruned()) continue;
      if (!seen.insert(ReleaseIdentity(it->descriptor)).second) continue;
      auto next = it.base();  // the record after this one, which ended it
      ch.kept.push_back({it->descriptor, it->current_since,
                         next == records.end() ? Instant{} : next->current_since, it->event});
    }
    if (ch.kept.empty()) continue;
    const ReleaseContent* current = content(ch.kept.front().descriptor);
    if (current) ch.costs.push_back(CostFrom(*current, nullptr, ""));
    for (size_t i = 1; i < ch.kept.size(); ++i) {
      const ReleaseContent* earlier = content(ch.kept[i].descriptor);
      if (current && earlier) ch.costs.push_back(CostFrom(*current, earlier, ch.kept[i].descriptor.Version));
    }
    l.channels.push_back(std::move(ch));
  }

  auto objects = ListObjects(*folder);
  if (!objects) return Fail(objects.error());
  for (const StoreObject& obj : *objects) {
    l.objects++;
    l.bytes += obj.size;
    if (!referenced.contains(obj.key)) {
      l.unreferenced_objects++;
      l.unreferenced_bytes += obj.size;
    }
  }
  return l;
}

std::string FormatListing(const StoreListing& l) {
  std::string out = fmt::format("store: {} in {} objects; {} in {} objects referenced by no kept release\n",
                                Megabytes(l.bytes), l.objects, Megabytes(l.unreferenced_bytes), l.unreferenced_objects);
  for (const ChannelListing& ch : l.channels) {
    const Channel& cur = ch.kept.front().descriptor;
    out += fmt::format("channel {}: version {} (published {}, current since {})\n", Quote(ch.name), Quote(cur.Version),
                       cur.Published.Format(), ch.kept.front().current_since.Format());
    for (size_t i = 0; i < ch.kept.size(); ++i) {
      const KeptRelease& k = ch.kept[i];
      std::string when = i == 0 ? "current since " + k.current_since.Format()
                                : fmt::format("current {} to {}", k.current_since.Format(), k.current_until.Format());
      out += fmt::format("  kept  {:<12} published {}  {}{}\n", Quote(k.descriptor.Version),
                         k.descriptor.Published.Format(), when, k.event == "release" ? "" : fmt::format(" ({})", k.event));
    }
    for (const UpdateCost& c : ch.costs)
      out += fmt::format("  to {} {:<20} {:>10} to download, {} of {} chunks reused\n", Quote(cur.Version),
                         c.from.empty() ? std::string("fresh install") : "from " + Quote(c.from), Megabytes(c.bytes),
                         c.reused, c.chunks);
  }
  return out;
}

std::string ListingJson(const StoreListing& l) {
  using json::Value;
  Value::Array channels;
  for (const ChannelListing& ch : l.channels) {
    Value::Array kept, costs;
    for (const KeptRelease& k : ch.kept)
      kept.push_back(Value(Value::Object{{"version", k.descriptor.Version},
                                         {"published", k.descriptor.Published.Format()},
                                         {"currentSince", k.current_since.Format()},
                                         {"currentUntil", k.current_until.IsZero() ? Value(nullptr)
                                                                                   : Value(k.current_until.Format())},
                                         {"event", k.event},
                                         {"manifest", k.descriptor.Manifest.SHA256}}));
    for (const UpdateCost& c : ch.costs)
      costs.push_back(Value(Value::Object{{"from", c.from.empty() ? Value(nullptr) : Value(c.from)},
                                          {"downloadBytes", c.bytes},
                                          {"chunks", c.chunks},
                                          {"chunksReused", c.reused}}));
    channels.push_back(Value(Value::Object{{"name", ch.name},
                                           {"current", ch.kept.front().descriptor.Version},
                                           {"kept", Value(std::move(kept))},
                                           {"updates", Value(std::move(costs))}}));
  }
  Value::Array notes;
  for (const std::string& n : l.notes) notes.push_back(Value(n));
  return json::Write(Value(Value::Object{{"objects", l.objects},
                                         {"bytes", l.bytes},
                                         {"unreferencedObjects", l.unreferenced_objects},
                                         {"unreferencedBytes", l.unreferenced_bytes},
                                         {"channels", Value(std::move(channels))},
                                         {"notes", Value(std::move(notes))}})) +
         "\n";
}

}  // namespace et
