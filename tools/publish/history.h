// The store's history: every descriptor that release, promote and rollback made current on each
// channel, kept in "history.json" at the store's root so that the other commands know which
// releases exist. Clients never read it: a store without it serves exactly as well.
//
// Each record keeps the descriptor exactly as it was signed, and loading opens every one with
// the publisher's public key, so an altered history can neither invent a release nor make
// rollback sign something that was never published. The plain fields beside it are for people.
//
// Not thread-safe: one command holds a History at a time, under the store's lock when it writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/instant.h"
#include "release/channel.h"
#include "store.h"

namespace et {

inline constexpr const char* kHistoryKey = "history.json";

struct HistoryRecord {
  std::string Event;  // "release", "promote", "rollback", or "found" (taken from a descriptor)
  std::string From;   // promote: the source channel
  Instant CurrentSince;
  Instant Pruned;                 // zero while its objects are in the store
  std::vector<uint8_t> Envelope;  // the descriptor as written to the channel
  Channel Descriptor;             // `envelope` opened

  bool IsPruned() const { return !Pruned.IsZero(); }
};

struct History {
  // Per channel, oldest first; the last record is the channel's current descriptor.
  std::map<std::string, std::vector<HistoryRecord>> Channels;
  // One line for each thing rebuilt from the current descriptors rather than read.
  std::vector<std::string> Notes;
  // The channels with a descriptor in "channels/": the last record of each is that descriptor.
  std::set<std::string> Current;
};

// What makes two descriptors the same release: the same manifest and the same launcher,
// whatever the channel or instant.
std::string ReleaseIdentity(const Channel& c);
inline bool SameRelease(const Channel& a, const Channel& b) { return ReleaseIdentity(a) == ReleaseIdentity(b); }

// The latest publication instant ever recorded on the channel: the floor that a client which
// installed any of its releases holds (it refuses a descriptor published before its own).
std::optional<Instant> HighestPublished(const std::vector<HistoryRecord>& records);

// An instant later than `floor` (when there is one, by a millisecond) and no earlier than `now`.
Instant LaterThan(const std::optional<Instant>& floor, Instant now);

// Reads "history.json" (none: an empty history) and opens every record with `pub`; then adds a
// "found" record for each channel whose current descriptor is not the last one recorded, dated
// by the descriptor file's time, and says so in `notes`. An error when the history or a current
// descriptor does not open, naming it.
Result<History> LoadHistory(const StoreDir& store, std::span<const uint8_t> pub);

// Sets right the plain fields of each channel's current record that its descriptor in
// "channels/" disproves: marked pruned (its objects are served), or current only from an instant
// after `now`. Adds one line to `notes` naming those records, when there are any.
void MendCurrentRecords(History& h, Instant now);

std::string EncodeHistory(const History& h);
Result<History> DecodeHistory(std::string_view text, std::span<const uint8_t> pub);

// Writes the history through a temporary name, durable.
Status SaveHistory(const StoreDir& store, const History& h);

// Records `envelope` as now current on `channel`: the "found" record that LoadHistory may have
// made of the same bytes becomes this event.
void RecordCurrent(History& h, const std::string& channel, std::vector<uint8_t> envelope, const Channel& descriptor,
                   std::string event, std::string from, Instant now);

// Now, to the millisecond, in UTC.
Instant NowMillis();

}  // namespace et
