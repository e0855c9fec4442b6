/*
 * Brings back a release recorded in the channel's history: it picks the record, proves its objects
 * present, signs a copy of its descriptor with a later instant and writes that as the current one.
 * The history is loaded under the store's lock, which stays held to the end, so the record chosen
 * and the objects checked belong to the same state.
 */
#include "rollback_command.h"

#include "history.h"
#include "release_command.h"
#include "store_change.h"
#include "store_objects.h"

namespace et {

Result<RollbackSummary> Rollback(const RollbackOptions& o) {
  if (!ValidChannelName(o.Channel))
    return Fail(Errorf("channel name {}: use letters, digits, \".\", \"_\" and \"-\"", Quote(o.Channel)));
  auto key = ReadSigningKey(o.KeyFile);
  if (!key) return Fail(key.error());
  auto locked = LockStore(o.Store, key->Pub);
  if (!locked) return Fail(locked.error());
  RollbackSummary sum;
  sum.Notes = locked->History.Notes;

  // Indexing adds an empty list for a channel the history does not know, and the next test turns
  // that into an error.
  const auto& records = locked->History.Channels[o.Channel];
  if (records.empty()) return Fail(Errorf("channel {} has no descriptor in {}", Quote(o.Channel), o.Store));
  const HistoryRecord& current = records.back();
  const HistoryRecord* pick = nullptr;
  bool pruned = false;
  // Runs from newest to oldest and stops at the first usable match. With 1.0, 1.1 (pruned), 1.1, a
  // request for 1.1 takes the last record; had that one been pruned as well, only the flag would
  // be set, to word the error.
  for (auto it = records.rbegin(); it != records.rend() && !pick; ++it) {
    if (it->Descriptor.Version != o.Version) continue;
    if (it->IsPruned()) pruned = true;
    else pick = &*it;
  }
  if (!pick)
    return Fail(pruned ? Errorf("version {} of channel {} was pruned from the store", Quote(o.Version),
                                Quote(o.Channel))
                       : Errorf("channel {} has no recorded release {} (see list)", Quote(o.Channel),
                                Quote(o.Version)));
  if (SameRelease(pick->Descriptor, current.Descriptor))
    return Fail(Errorf("version {} is already current on channel {}", Quote(o.Version), Quote(o.Channel)));
  auto content = ReadReleaseContent(locked->Store, pick->Descriptor);
  if (!content) return Fail(content.error());
  if (auto s = CheckPresent(locked->Store, *content); !s) return Fail(s.error());

  Channel c = pick->Descriptor;
  c.Published = LaterThan(HighestPublished(records), NowMillis());
  // A copy, like c above: RecordCurrent changes the history that records, current and pick refer
  // to, so none of them may be used after it.
  sum.Replaced = current.Descriptor;
  auto written = WriteDescriptor(locked->Store, c, *key);
  if (!written) return Fail(written.error());
  RecordCurrent(locked->History, o.Channel, std::move(*written), c, "rollback", "", NowMillis());
  if (auto s = SaveHistory(locked->Store, locked->History); !s)
    sum.Notes.push_back(fmt::format("history not updated: {}", s.error()));
  sum.Channel = std::move(c);
  return sum;
}

}  // namespace et
