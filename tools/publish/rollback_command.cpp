#include "rollback_command.h"

#include "history.h"
#include "release_command.h"
#include "store_change.h"
#include "store_objects.h"

namespace et {

Result<RollbackSummary> Rollback(const RollbackOptions& o) {
  if (!ValidChannelName(o.channel))
    return Fail(Errorf("channel name {}: use letters, digits, \".\", \"_\" and \"-\"", Quote(o.channel)));
  auto key = ReadSigningKey(o.key_file);
  if (!key) return Fail(key.error());
  auto locked = LockStore(o.store, key->pub);
  if (!locked) return Fail(locked.error());
  RollbackSummary sum;
  sum.notes = locked->history.notes;

  const auto& records = locked->history.channels[o.channel];
  if (records.empty()) return Fail(Errorf("channel {} has no descriptor in {}", Quote(o.channel), o.store));
  const HistoryRecord& current = records.back();
  const HistoryRecord* pick = nullptr;
  bool pruned = false;
  for (auto it = records.rbegin(); it != records.rend() && !pick; ++it) {
    if (it->descriptor.Version != o.version) continue;
    if (it->IsPruned()) pruned = true;
    else pick = &*it;
  }
  if (!pick)
    return Fail(pruned ? Errorf("version {} of channel {} was pruned from the store", Quote(o.version),
                                Quote(o.channel))
                       : Errorf("channel {} has no recorded release {} (see list)", Quote(o.channel),
                                Quote(o.version)));
  if (SameRelease(pick->descriptor, current.descriptor))
    return Fail(Errorf("version {} is already current on channel {}", Quote(o.version), Quote(o.channel)));
  auto content = ReadReleaseContent(locked->store, pick->descriptor);
  if (!content) return Fail(content.error());
  if (auto s = CheckPresent(locked->store, *content); !s) return Fail(s.error());

  Channel c = pick->descriptor;
  c.Published = LaterThan(HighestPublished(records), NowMillis());
  sum.replaced = current.descriptor;
  auto written = WriteDescriptor(locked->store, c, *key);
  if (!written) return Fail(written.error());
  RecordCurrent(locked->history, o.channel, std::move(*written), c, "rollback", "", NowMillis());
  if (auto s = SaveHistory(locked->store, locked->history); !s)
    sum.notes.push_back(fmt::format("history not updated: {}", s.error()));
  sum.channel = std::move(c);
  return sum;
}

}  // namespace et
