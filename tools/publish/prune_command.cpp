/*
 * Decides from the history which releases stay, gathers the keys of every object they need, and
 * removes the rest of the store's objects. Nothing is changed until all kept releases have been
 * read, because one unreadable release would make its objects look unneeded. Prune mends and
 * checks the history, asks ChooseKept for the records to keep, saves the history with the others
 * marked pruned, and only then deletes. A dry run takes the same path and reports the same figures
 * without saving or deleting.
 */
#include "prune_command.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/core/flags.h"
#include "keys.h"
#include "store_change.h"

namespace et {
namespace {

int64_t NanosOf(const Instant& t) { return t.UnixSeconds * 1'000'000'000 + t.Nanos; }

}  // namespace

// Takes digits followed by one unit letter and gives nanoseconds: "2d" is 2 * 86400 seconds, or
// 172,800,000,000,000. A sign, a space, a fraction or a missing unit gives nullopt.
std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  text.remove_suffix(1);
  // Checked by hand so that a leading sign is refused whatever the integer parser accepts.
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  auto n = ParseIntText(std::string(text));
  // A hundred years is past any grace a store needs, and keeps the nanoseconds in range.
  if (!n || *n < 0 || *n > int64_t{100} * 366 * 86400 / unit) return std::nullopt;
  return *n * unit * 1'000'000'000;
}

// Gives, for each channel, the indices of the records to keep, newest first. `keep` counts
// distinct releases, not records: with keep 2, no grace and records A, B, C, B from old to new,
// indices 3, 2 and 1 stay and A goes. A channel with nothing to keep still gets an empty entry.
std::map<std::string, std::vector<size_t>> ChooseKept(const History& h, int keep, int64_t grace_ns, Instant now) {
  std::map<std::string, std::vector<size_t>> out;
  int64_t since = NanosOf(now) - grace_ns;
  for (const auto& [name, records] : h.Channels) {
    std::vector<size_t>& kept = out[name];
    std::set<std::string> taken;
    // The decrement sits in the test because an unsigned index can't go below zero.
    for (size_t i = records.size(); i-- > 0;) {
      const HistoryRecord& r = records[i];
      if (r.IsPruned()) continue;
      std::string id = ReleaseIdentity(r.Descriptor);
      bool recent = static_cast<int>(taken.size()) < keep || taken.contains(id);
      // Current until the next record became current: within the grace period when that was
      // after its start.
      bool in_grace = i + 1 == records.size() || NanosOf(records[i + 1].CurrentSince) > since;
      if (recent || in_grace) {
        taken.insert(id);
        kept.push_back(i);
      }
    }
  }
  return out;
}

Result<PruneSummary> Prune(const PruneOptions& o, const Context& ctx,
                           const std::function<void(const StoreObject&)>& removed) {
  if (o.Keep < 1) return Fail(Error::New("--keep must be at least 1: the current release is always kept"));
  auto pub = ReadPublicKey(o.PubFile);
  if (!pub) return Fail(pub.error());
  auto locked = LockStore(o.Store, *pub);
  if (!locked) return Fail(locked.error());
  History& h = locked->History;
  PruneSummary sum;
  Instant now = NowMillis();
  // The history's plain fields are not signed: what a current descriptor serves is kept whatever
  // they say.
  MendCurrentRecords(h, now);
  sum.Notes = h.Notes;

  for (const auto& [name, records] : h.Channels) {
    // Only the oldest record is looked at, since it alone can lack a known predecessor.
    if (records.empty() || records.front().Event != "found") continue;
    if (NanosOf(records.front().CurrentSince) > NanosOf(now) - o.GraceNs)
      return Fail(Errorf("channel {} became current at {} with no history of what it replaced, which players may "
                         "still be installing; nothing removed (prune again once the grace period has passed, or "
                         "with a shorter --grace)",
                         Quote(name), records.front().CurrentSince.Format()));
  }

  auto kept = ChooseKept(h, o.Keep, o.GraceNs, now);
  std::unordered_set<std::string> keep_ids, referenced;
  for (const auto& [name, indices] : kept) {
    for (size_t i : indices) {
      const Channel& c = h.Channels[name][i].Descriptor;
      auto& versions = sum.Kept[name];
      // A release can be kept through several records, but its version is reported once per
      // channel.
      if (std::find(versions.begin(), versions.end(), c.Version) == versions.end()) versions.push_back(c.Version);
      // Identities are shared by all channels, so a promoted release is read once.
      if (!keep_ids.insert(ReleaseIdentity(c)).second) continue;
      auto content = ReadReleaseContent(locked->Store, c);
      if (!content)
        return Fail(Errorf("version {} of channel {} is kept but cannot be read ({}); nothing removed",
                           Quote(c.Version), Quote(name), content.error()));
      for (std::string& key : ReferencedKeys(*content)) referenced.insert(std::move(key));
    }
  }

  auto objects = ListObjects(locked->Folder);
  if (!objects) return Fail(objects.error());
  // Collected first and removed later, so that the history can be saved in between.
  std::vector<StoreObject> doomed;
  for (const StoreObject& obj : *objects) {
    sum.Objects++;
    sum.Bytes += obj.Size;
    if (!referenced.contains(obj.Key)) doomed.push_back(obj);
  }

  // The history first: a kill after it leaves objects that nothing names, which the next
  // prune removes; never a record naming objects that are gone.
  for (auto& [name, records] : h.Channels)
    for (HistoryRecord& r : records)
      if (!r.IsPruned() && !keep_ids.contains(ReleaseIdentity(r.Descriptor))) {
        sum.Dropped[name].push_back(r.Descriptor.Version);
        r.Pruned = now;
      }
  // Notes alone also cause a save, even when no record was dropped.
  if (!o.DryRun && (!sum.Dropped.empty() || !h.Notes.empty())) {
    if (auto s = SaveHistory(locked->Store, h); !s) return Fail(s.error());
  }

  for (size_t i = 0; i < doomed.size(); ++i) {
    // Stopping here is harmless to kept releases: the objects left over are named by none of them,
    // and the next prune finds them again.
    if (ctx.Done()) return Fail(ctx.Err());
    if (i == doomed.size() / 2 && !o.DryRun) TestStopPoint("mid-prune");
    // Called before the removal, and in a dry run too, so the callback must not take the object as
    // already gone.
    if (removed) removed(doomed[i]);
    if (!o.DryRun) {
      if (auto s = locked->Folder.Remove(doomed[i].Key); !s) return Fail(s.error());
    }
    sum.Removed++;
    sum.Freed += doomed[i].Size;
  }
  return sum;
}

}  // namespace et
