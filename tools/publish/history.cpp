/*
 * Keeps the recorded descriptors of each channel in step with those the channels serve.
 * LoadHistory decodes the stored text, opens each envelope, then compares the last record of each
 * channel with the live descriptor and appends one where they differ. MendCurrentRecords builds on
 * that, since it takes the last record of each name in Current for the live one. Both it and
 * RecordCurrent change the History in memory alone, so SaveHistory has to follow for a change to
 * last.
 */
#include "history.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/encoding/json.h"
#include "base/os/system.h"
#include "release_command.h"

namespace et {
namespace {

// Written by EncodeHistory and demanded by DecodeHistory: raising it makes every stored history
// unreadable here unless the decoder accepts the old number too.
constexpr int64_t kFormat = 1;

std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> ToBytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// DecodeHistory reads back event, from, currentSince, pruned and descriptor. The channel, version,
// published and manifest fields repeat what the envelope holds, so editing them in the file
// changes nothing.
json::Value RecordValue(const std::string& channel, const HistoryRecord& r) {
  json::Value::Object o{{"event", r.Event}};
  if (!r.From.empty()) o.emplace_back("from", r.From);
  o.emplace_back("channel", channel);
  o.emplace_back("version", r.Descriptor.Version);
  o.emplace_back("published", r.Descriptor.Published.Format());
  o.emplace_back("currentSince", r.CurrentSince.Format());
  o.emplace_back("manifest", r.Descriptor.Manifest.SHA256);
  if (r.IsPruned()) o.emplace_back("pruned", r.Pruned.Format());
  o.emplace_back("descriptor", Text(r.Envelope));
  return json::Value(std::move(o));
}

// The names of the descriptors in "channels/".
Result<std::vector<std::string>> ChannelNames(const StoreDir& store) {
  std::vector<std::string> names;
  auto info = Stat(store.PathOf("channels"));
  if (!info || !info->Dir) return names;
  auto entries = ListDir(store.PathOf("channels"));
  if (!entries) return Fail(entries.error());
  for (const std::string& e : *entries) {
    if (!e.ends_with(".json")) continue;
    // "main.json" loses its last five characters and gives "main"; a name that ValidChannelName
    // refuses is skipped without an error.
    std::string name = e.substr(0, e.size() - 5);
    if (ValidChannelName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The slash stays when there is no launcher, so a release without one differs from the same
// manifest with one.
std::string ReleaseIdentity(const Channel& c) {
  return c.Manifest.SHA256 + "/" + (c.HasLauncher ? c.Launcher.Blob.SHA256 : "");
}

std::optional<Instant> HighestPublished(const std::vector<HistoryRecord>& records) {
  std::optional<Instant> top;
  for (const HistoryRecord& r : records)
    if (!top || *top < r.Descriptor.Published) top = r.Descriptor.Published;
  return top;
}

// A floor equal to `now` also moves the result on. The floor is cut to its millisecond and one is
// added: 1'234'567 ns becomes 1'000'000, then 2'000'000; an exact 2'000'000 becomes 3'000'000. The
// result is thus past the floor even when the floor has a finer fraction.
Instant LaterThan(const std::optional<Instant>& floor, Instant now) {
  if (!floor || *floor < now) return now;
  int64_t ns = floor->UnixSeconds * 1'000'000'000 + floor->Nanos;
  return Instant::FromUnixNanos(ns - ns % 1'000'000 + 1'000'000);
}

Instant NowMillis() {
  int64_t ns = WallClockNanos();
  return Instant::FromUnixNanos(ns - ns % 1'000'000);
}

std::string EncodeHistory(const History& h) {
  json::Value::Object channels;
  for (const auto& [name, records] : h.Channels) {
    json::Value::Array list;
    for (const HistoryRecord& r : records) list.push_back(RecordValue(name, r));
    channels.emplace_back(name, json::Value(std::move(list)));
  }
  json::Value::Object root{{"format", kFormat}, {"channels", json::Value(std::move(channels))}};
  return json::Write(json::Value(std::move(root))) + "\n";
}

// Works in two stages: the JSON goes into plain Raw rows, then each row's envelope is opened and
// becomes a record. The first row that fails ends the decoding, named by its channel and its
// number counted from 1; no partial history is returned.
Result<History> DecodeHistory(std::string_view text, std::span<const uint8_t> pub) {
  auto doc = json::Document::Parse(text);
  if (!doc) return Fail(doc.error());
  struct Raw {
    std::string Event, From, Descriptor;
    Instant CurrentSince, Pruned;
  };
  int64_t format = 0;
  std::map<std::string, std::vector<Raw>> raw;
  auto readRecord = [](json::Element e, Raw* r) -> Status {
    json::ObjectReader reader;
    reader.Bind("event", &r->Event)
        .Bind("from", &r->From)
        .Bind("currentSince", &r->CurrentSince)
        .Bind("pruned", &r->Pruned)
        .Bind("descriptor", &r->Descriptor);
    return reader.Read(e);
  };
  json::ObjectReader reader;
  reader.Bind("format", &format).Field("channels", [&](json::Element e) {
    return json::ReadMap(e, &raw, [&](json::Element list, std::vector<Raw>* out) {
      return json::ReadList(list, out, readRecord);
    });
  });
  if (auto s = reader.Read(doc->root()); !s) return Fail(s.error());
  if (format != kFormat) return Fail(Errorf("format {} is not one this tool reads ({})", format, kFormat));

  History h;
  for (auto& [name, records] : raw) {
    if (!ValidChannelName(name)) return Fail(Errorf("channel name {} refused", Quote(name)));
    for (size_t i = 0; i < records.size(); ++i) {
      Raw& r = records[i];
      HistoryRecord rec{r.Event, r.From, r.CurrentSince, r.Pruned, ToBytes(r.Descriptor), {}};
      auto c = OpenChannel(rec.Envelope, pub);
      if (!c) return Fail(Errorf("record {} of channel {}: {}", i + 1, Quote(name), c.error()));
      // The map key is plain text, while the name inside the envelope is signed. This refuses a
      // genuine descriptor of one channel that was placed under another.
      if (c->Channel != name)
        return Fail(Errorf("record {} of channel {} names channel {}", i + 1, Quote(name), Quote(c->Channel)));
      rec.Descriptor = std::move(*c);
      // The channel's entry is created by its first record, so a channel with an empty list in the
      // text gets no entry.
      h.Channels[name].push_back(std::move(rec));
    }
  }
  return h;
}

Result<History> LoadHistory(const StoreDir& store, std::span<const uint8_t> pub) {
  History h;
  auto text = store.Get(kHistoryKey);
  if (!text) return Fail(text.error());
  // A failed read has already returned; here an empty optional means that the store has no history
  // yet. The difference decides below between one note per changed channel and a single note for
  // the whole rebuild.
  bool had = text->has_value();
  if (had) {
    auto decoded = DecodeHistory(
        std::string_view(reinterpret_cast<const char*>((*text)->data()), (*text)->size()), pub);
    if (!decoded)
      return Fail(Errorf("{} in {}: {} (move it aside to rebuild it from the current descriptors)", kHistoryKey,
                         store.root(), decoded.error()));
    h = std::move(*decoded);
  }

  auto names = ChannelNames(store);
  if (!names) return Fail(names.error());
  std::vector<std::string> rebuilt;
  for (const std::string& name : *names) {
    std::string key = ChannelKey(name);
    auto data = store.Get(key);
    if (!data) return Fail(data.error());
    if (!*data) continue;  // removed since the listing
    auto c = OpenChannel(**data, pub);
    if (!c) return Fail(Errorf("{}: {}", key, c.error()));
    if (c->Channel != name) return Fail(Errorf("{}: names channel {}", key, Quote(c->Channel)));
    // From here on the channel's list must end up non-empty: either its last record already holds
    // these bytes or the push below adds one. MendCurrentRecords calls back() on it without a
    // check.
    h.Current.insert(name);
    auto& records = h.Channels[name];
    // Compares the bytes, not the release: the same release signed again with another instant gets
    // a record of its own.
    if (!records.empty() && records.back().Envelope == **data) continue;
    auto info = Stat(store.PathOf(key));
    if (!info) return Fail(info.error());
    Instant since = Instant::FromUnixNanos(info->MtimeNs - info->MtimeNs % 1'000'000);
    if (had)
      h.Notes.push_back(fmt::format("history: channel {} was changed outside these commands (version {}); "
                                    "recorded as current since {}",
                                    Quote(name), Quote(c->Version), since.Format()));
    else
      rebuilt.push_back(name);
    // The moves come last because the note above still reads the version from `c`.
    records.push_back(HistoryRecord{"found", "", since, {}, std::move(**data), std::move(*c)});
  }
  if (!had && !rebuilt.empty())
    h.Notes.push_back(fmt::format("history: none in {}; rebuilt from the current descriptors of {} channel{} "
                                  "(earlier releases unknown)",
                                  store.root(), rebuilt.size(), rebuilt.size() == 1 ? "" : "s"));
  return h;
}

// Channels outside Current are left alone, since no descriptor in "channels/" contradicts their
// records. A second call with the same `now` finds nothing to mend and adds no note.
void MendCurrentRecords(History& h, Instant now) {
  std::string named;
  for (const std::string& name : h.Current) {
    HistoryRecord& r = h.Channels[name].back();
    std::string wrong;
    if (r.IsPruned()) wrong = "marked pruned";
    if (now < r.CurrentSince)
      wrong += fmt::format("{}current since {}, later than now", wrong.empty() ? "" : ", ", r.CurrentSince.Format());
    if (wrong.empty()) continue;
    named += fmt::format("{}channel {} record {} (version {}: {})", named.empty() ? "" : "; ", Quote(name),
                         h.Channels[name].size(), Quote(r.Descriptor.Version), wrong);
    // The fields change only after the note's text has been built from their old values. A record
    // with both faults reads "marked pruned, current since ..., later than now".
    r.Pruned = {};
    if (now < r.CurrentSince) r.CurrentSince = now;
  }
  if (!named.empty())
    h.Notes.push_back(
        fmt::format("history: the current descriptors contradict {}; each is current, and its release kept", named));
}

Status SaveHistory(const StoreDir& store, const History& h) { return store.Put(kHistoryKey, EncodeHistory(h), true); }

void RecordCurrent(History& h, const std::string& channel, std::vector<uint8_t> envelope, const Channel& descriptor,
                   std::string event, std::string from, Instant now) {
  auto& records = h.Channels[channel];
  // A "found" record with other bytes stays, because it tells of a different descriptor that was
  // current before this one. The comparison has to come before `envelope` is moved into the new
  // record.
  if (!records.empty() && records.back().Event == "found" && records.back().Envelope == envelope) records.pop_back();
  records.push_back(HistoryRecord{std::move(event), std::move(from), now, {}, std::move(envelope), descriptor});
}

}  // namespace et
