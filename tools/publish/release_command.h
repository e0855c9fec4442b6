// The "release" command: turns a game folder into a release on a store folder. Order of writes:
// chunks, deltas and their index, then the manifest and the launcher executable, flushed to
// disk, and the signed channel descriptor last, so a client never sees a descriptor naming an object not yet in the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "chunk_writer.h"
#include "delta_writer.h"
#include "packed_writer.h"
#include "release/channel.h"
#include "settings/build_settings.h"

namespace et {

class ProgressLine;

struct ReleaseOptions {
  std::string store;
  std::string key_file;
  std::string version;
  std::string executable;
  std::string channel = build::kDefaultChannel;
  std::vector<std::string> arguments;
  std::string account_url;
  std::string notes_file;
  std::string build;
  std::string published;  // RFC 3339; empty: now, in UTC
  std::string launcher_file;
  std::string launcher_version;
  bool RequireSigned = false;  // refuse a launcher without an Authenticode signature
  int level = 19;
  int64_t chunk_size = 128 << 10;  // chosen by measurement: see bench/update/README.md
  bool force = false;
  std::string game_dir;
  int threads = 0;  // compressing threads; 0: every usable processor
  int delta_depth = kDefaultDeltaDepth;  // earlier releases to make deltas against; 0: none
};

struct ReleaseSummary {
  Channel channel;  // as published
  int64_t files = 0;
  int64_t bytes = 0;   // content of all files
  int64_t chunks = 0;  // chunk references in the manifest
  int64_t distinct_chunks = 0;
  ChunkTotals totals;
  int64_t manifest_size = 0;
  std::vector<std::string> notes;  // about the store's history, one line each
  DeltaTotals deltas;
  PackedTotals packed;
};

// Errors come before any write for bad input (options, key, notes, launcher, game folder names,
// store not writable, a release not later than the channel's current one without `force`).
// A failure later leaves the channel's descriptor as it was. `progress` may be null.
Result<ReleaseSummary> PublishRelease(const ReleaseOptions& o, const Context& ctx, ProgressLine* progress);

// Channel names become a file name under "channels/": letters, digits, ".", "_" and "-" only.
bool ValidChannelName(std::string_view name);

// The file in the store's root that a release holds locked from its first write to its last; a
// second release on the store meanwhile fails at once.
inline constexpr const char* kReleaseLock = "release.lock";

#ifdef EMBERTIDE_TEST_HOOKS
// Set to "before-channel", the command stops dead just before it writes the channel
// descriptor, like a publisher killed at the worst moment. Not in Release builds.
inline constexpr const char* kTestStopEnv = "EMBERTIDE_PUBLISH_TEST_STOP";
#endif

}  // namespace et
