/*
 * Reads a store's history, works out which releases each channel still keeps and what reaching the
 * current one costs, then renders the result as text or JSON. ListStore does the reading: it walks
 * the channels first, and each release it opens there also adds its object keys to a shared set.
 * The object count therefore has to come last, since it sorts objects by that set. A release that
 * can't be read becomes a note and doesn't end the listing, while a failure to read the key,
 * folder, history or object list does. FormatListing and ListingJson work from the finished
 * StoreListing alone.
 */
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

// Prices a move to `to`, with a null `from` meaning a fresh install. With a manifest of 100 bytes
// and chunks stored as 40 and 60 bytes, a fresh install costs 200; from a release that already has
// the 40-byte chunk it costs 160, with 1 of 2 chunks reused. The manifest is counted in full in
// both cases.
UpdateCost CostFrom(const ReleaseContent& to, const ReleaseContent* from, const std::string& from_version) {
  UpdateCost c;
  c.From = from_version;
  c.Bytes = to.Manifest.Size;
  c.Chunks = static_cast<int64_t>(to.Chunks.size());
  for (const auto& [hash, stored] : to.Chunks) {
    if (from && from->Chunks.contains(hash)) c.Reused++;
    else c.Bytes += stored;
  }
  return c;
}

}  // namespace

Result<StoreListing> ListStore(const ListOptions& o) {
  auto pub = ReadPublicKey(o.PubFile);
  if (!pub) return Fail(pub.error());
  // Checked before anything is opened, so that a mistyped path gets a plain message.
  auto root = Stat(o.Store);
  if (!root || !root->Dir) return Fail(Errorf("store folder {} does not exist", o.Store));
  StoreDir store(o.Store);
  auto folder = Folder::Open(o.Store);
  if (!folder) return Fail(folder.error());
  auto h = LoadHistory(store, *pub);
  if (!h) return Fail(h.error());
  StoreListing l;
  l.Notes = h->Notes;

  // Each release read once, whichever channels keep it.
  std::map<std::string, std::optional<ReleaseContent>> contents;
  // Filled as a side effect of `content` below; complete only once the channel loop has ended.
  std::unordered_set<std::string> referenced;
  // Gives the content of a release, or null when it can't be read. The pointer stays good across
  // later calls because a map doesn't move its elements when others are added; the channel loop
  // relies on this, holding `current` while it loads the earlier releases.
  auto content = [&](const Channel& c) -> const ReleaseContent* {
    auto [it, fresh] = contents.try_emplace(ReleaseIdentity(c));
    // A failed read leaves the empty optional in place, so it is neither tried nor noted again for
    // the same identity.
    if (fresh) {
      auto r = ReadReleaseContent(store, c);
      if (r) {
        // The keys must be taken before the next line moves the content out of `r`.
        for (std::string& key : ReferencedKeys(*r)) referenced.insert(std::move(key));
        it->second = std::move(*r);
      } else {
        l.Notes.push_back(fmt::format("version {} of channel {}: {}", Quote(c.Version), Quote(c.Channel), r.error()));
      }
    }
    return it->second ? &*it->second : nullptr;
  };

  for (const auto& [name, records] : h->Channels) {
    if (records.empty()) continue;
    ChannelListing ch;
    ch.Name = name;
    std::unordered_set<std::string> seen;
    // Newest to oldest, so a release that was current several times is listed by its latest turn.
    // Records A at 1, B at 2 and A at 3 give A since 3, then B from 2 to 3; the oldest record is
    // skipped as a repeat. Pruned records are passed over before they can claim an identity.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->IsPruned()) continue;
      if (!seen.insert(ReleaseIdentity(it->Descriptor)).second) continue;
      auto next = it.base();  // the record after this one, which ended it
      // For the newest record `next` is the end of the list, and the zero instant then says that
      // its turn has not ended.
      ch.Kept.push_back({it->Descriptor, it->CurrentSince,
                         next == records.end() ? Instant{} : next->CurrentSince, it->Event});
    }
    // Dropping a channel with nothing kept lets the code below and both formatters call
    // Kept.front() without a test.
    if (ch.Kept.empty()) continue;
    const ReleaseContent* current = content(ch.Kept.front().Descriptor);
    if (current) ch.Costs.push_back(CostFrom(*current, nullptr, ""));
    for (size_t i = 1; i < ch.Kept.size(); ++i) {
      // Loaded even when `current` is null: no cost can be given then, but the keys of this
      // release must still reach `referenced`.
      const ReleaseContent* earlier = content(ch.Kept[i].Descriptor);
      if (current && earlier) ch.Costs.push_back(CostFrom(*current, earlier, ch.Kept[i].Descriptor.Version));
    }
    l.Channels.push_back(std::move(ch));
  }

  auto objects = ListObjects(*folder);
  if (!objects) return Fail(objects.error());
  for (const StoreObject& obj : *objects) {
    l.Objects++;
    l.Bytes += obj.Size;
    if (!referenced.contains(obj.Key)) {
      l.UnreferencedObjects++;
      l.UnreferencedBytes += obj.Size;
    }
  }
  return l;
}

std::string FormatListing(const StoreListing& l) {
  std::string out = fmt::format("store: {} in {} objects; {} in {} objects referenced by no kept release\n",
                                Megabytes(l.Bytes), l.Objects, Megabytes(l.UnreferencedBytes), l.UnreferencedObjects);
  for (const ChannelListing& ch : l.Channels) {
    // Needs a channel with at least one kept release, as ListStore ensures.
    const Channel& cur = ch.Kept.front().Descriptor;
    out += fmt::format("channel {}: version {} (published {}, current since {})\n", Quote(ch.Name), Quote(cur.Version),
                       cur.Published.Format(), ch.Kept.front().CurrentSince.Format());
    for (size_t i = 0; i < ch.Kept.size(); ++i) {
      const KeptRelease& k = ch.Kept[i];
      std::string when = i == 0 ? "current since " + k.CurrentSince.Format()
                                : fmt::format("current {} to {}", k.CurrentSince.Format(), k.CurrentUntil.Format());
      // The event is shown only when it is something other than a plain release, as in
      // "(promote)".
      out += fmt::format("  kept  {:<12} published {}  {}{}\n", Quote(k.Descriptor.Version),
                         k.Descriptor.Published.Format(), when, k.Event == "release" ? "" : fmt::format(" ({})", k.Event));
    }
    for (const UpdateCost& c : ch.Costs)
      out += fmt::format("  to {} {:<20} {:>10} to download, {} of {} chunks reused\n", Quote(cur.Version),
                         c.From.empty() ? std::string("fresh install") : "from " + Quote(c.From), Megabytes(c.Bytes),
                         c.Reused, c.Chunks);
  }
  return out;
}

// Carries the same figures as the text, but as raw byte counts. Where the structs use an empty or
// zero value to mean "none", scripts get null: "from" for a fresh install and "currentUntil" for a
// release whose turn has not ended.
std::string ListingJson(const StoreListing& l) {
  using json::Value;
  Value::Array channels;
  for (const ChannelListing& ch : l.Channels) {
    Value::Array kept, costs;
    for (const KeptRelease& k : ch.Kept)
      kept.push_back(Value(Value::Object{{"version", k.Descriptor.Version},
                                         {"published", k.Descriptor.Published.Format()},
                                         {"currentSince", k.CurrentSince.Format()},
                                         {"currentUntil", k.CurrentUntil.IsZero() ? Value(nullptr)
                                                                                   : Value(k.CurrentUntil.Format())},
                                         {"event", k.Event},
                                         {"manifest", k.Descriptor.Manifest.SHA256}}));
    for (const UpdateCost& c : ch.Costs)
      costs.push_back(Value(Value::Object{{"from", c.From.empty() ? Value(nullptr) : Value(c.From)},
                                          {"downloadBytes", c.Bytes},
                                          {"chunks", c.Chunks},
                                          {"chunksReused", c.Reused}}));
    channels.push_back(Value(Value::Object{{"name", ch.Name},
                                           {"current", ch.Kept.front().Descriptor.Version},
                                           {"kept", Value(std::move(kept))},
                                           {"updates", Value(std::move(costs))}}));
  }
  Value::Array notes;
  for (const std::string& n : l.Notes) notes.push_back(Value(n));
  return json::Write(Value(Value::Object{{"objects", l.Objects},
                                         {"bytes", l.Bytes},
                                         {"unreferencedObjects", l.UnreferencedObjects},
                                         {"unreferencedBytes", l.UnreferencedBytes},
                                         {"channels", Value(std::move(channels))},
                                         {"notes", Value(std::move(notes))}})) +
         "\n";
}

}  // namespace et
