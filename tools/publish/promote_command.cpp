#include "promote_command.h"

#include "history.h"
#include "release_command.h"
#include "store_change.h"
#include "store_objects.h"

namespace et {

Result<PromoteSummary> Promote(const PromoteOptions& o) {
  for (const std::string* name : {&o.from, &o.to})
    if (!ValidChannelName(*name))
      return Fail(Errorf("channel name {}: use letters, digits, \".\", \"_\" and \"-\"", Quote(*name)));
  if (o.from == o.to) return Fail(Error::New("--from and --to name the same channel"));
  auto key = ReadSigningKey(o.key_file);
  if (!key) return Fail(key.error());
  auto locked = LockStore(o.store, key->pub);
  if (!locked) return Fail(locked.error());
  PromoteSummary sum;
  sum.notes = locked->history.notes;

  auto source = CurrentDescriptor(locked->store, o.from, key->pub);
  if (!source) return Fail(source.error());
  const auto& target_records = locked->history.channels[o.to];
  if (!target_records.empty() && SameRelease(target_records.back().descriptor, *source)) {
    sum.already_current = true;
    sum.channel = target_records.back().descriptor;
    return sum;
  }
  auto content = ReadReleaseContent(locked->store, *source);
  if (!content) return Fail(content.error());
  if (auto s = CheckPresent(locked->store, *content); !s) return Fail(s.error());

  Channel c = *source;
  c.Channel = o.to;
  std::optional<Instant> floor = HighestPublished(target_records);
  if (floor && !(*floor < c.Published)) {
    if (!o.force)
      return Fail(Errorf("channel {} already published a release at {}, not before version {} of {} ({}): its "
                         "clients would refuse it; --force publishes it with a new instant",
                         Quote(o.to), floor->Format(), Quote(c.Version), Quote(o.from), c.Published.Format()));
    c.Published = LaterThan(floor, NowMillis());
  }
  auto written = WriteDescriptor(locked->store, c, *key);
  if (!written) return Fail(written.error());
  RecordCurrent(locked->history, o.to, std::move(*written), c, "promote", o.from, NowMillis());
  if (auto s = SaveHistory(locked->store, locked->history); !s)
    sum.notes.push_back(fmt::format("history not updated: {}", s.error()));
  sum.channel = std::move(c);
  return sum;
}

}  // namespace et
