/*
 * Copies the source channel's current descriptor, renames it for the target, signs it and records
 * the change in the history. All checks run under the store's lock and before the first write, so
 * a refusal leaves the target as it was.
 */
#include "promote_command.h"

#include "history.h"
#include "release_command.h"
#include "store_change.h"
#include "store_objects.h"

namespace et {

Result<PromoteSummary> Promote(const PromoteOptions& o) {
  for (const std::string* name : {&o.From, &o.To})
    if (!ValidChannelName(*name))
      return Fail(Errorf("channel name {}: use letters, digits, \".\", \"_\" and \"-\"", Quote(*name)));
  if (o.From == o.To) return Fail(Error::New("--from and --to name the same channel"));
  auto key = ReadSigningKey(o.KeyFile);
  if (!key) return Fail(key.error());
  auto locked = LockStore(o.Store, key->Pub);
  if (!locked) return Fail(locked.error());
  PromoteSummary sum;
  sum.Notes = locked->History.Notes;

  auto source = CurrentDescriptor(locked->Store, o.From, key->Pub);
  if (!source) return Fail(source.error());
  const auto& target_records = locked->History.Channels[o.To];
  // Only the newest record counts: a release the target served earlier and then replaced can be
  // promoted again.
  if (!target_records.empty() && SameRelease(target_records.back().Descriptor, *source)) {
    sum.AlreadyCurrent = true;
    sum.Channel = target_records.back().Descriptor;
    return sum;
  }
  auto content = ReadReleaseContent(locked->Store, *source);
  if (!content) return Fail(content.error());
  // Without this the target could start serving a release whose objects are gone.
  if (auto s = CheckPresent(locked->Store, *content); !s) return Fail(s.error());

  Channel c = *source;
  c.Channel = o.To;
  std::optional<Instant> floor = HighestPublished(target_records);
  // An equal instant is refused too: with a floor of 10:00, a source published at 10:00 needs
  // --force and one at 10:01 does not.
  if (floor && !(*floor < c.Published)) {
    if (!o.Force)
      return Fail(Errorf("channel {} already published a release at {}, not before version {} of {} ({}): its "
                         "clients would refuse it; --force publishes it with a new instant",
                         Quote(o.To), floor->Format(), Quote(c.Version), Quote(o.From), c.Published.Format()));
    c.Published = LaterThan(floor, NowMillis());
  }
  auto written = WriteDescriptor(locked->Store, c, *key);
  if (!written) return Fail(written.error());
  RecordCurrent(locked->History, o.To, std::move(*written), c, "promote", o.From, NowMillis());
  // The descriptor is already written and being served by now, so a failed save is reported as a
  // note and not as a failed promotion.
  if (auto s = SaveHistory(locked->Store, locked->History); !s)
    sum.Notes.push_back(fmt::format("history not updated: {}", s.error()));
  sum.Channel = std::move(c);
  return sum;
}

}  // namespace et
