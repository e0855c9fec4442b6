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
  std::string Store;
  std::string KeyFile;
  std::string Version;
  std::string Executable;
  std::string Channel = build::kDefaultChannel;
  std::vector<std::string> Arguments;
  std::string AccountUrl;
  std::string NotesFile;
  std::string Build;
  std::string Published;  // RFC 3339; empty: now, in UTC
  std::string LauncherFile;
  std::string LauncherVersion;
  bool RequireSigned = false;  // refuse a launcher without an Authenticode signature
  int Level = 19;
  int64_t ChunkSize = 128 << 10;  // chosen by measurement: see bench/update/README.md
  bool Force = false;
  std::string GameDir;
  int Threads = 0;  // compressing threads; 0: every usable processor
  int DeltaDepth = kDefaultDeltaDepth;  // earlier releases to make deltas against; 0: none
};

struct ReleaseSummary {
  et::Channel Channel;  // as published
  int64_t Files = 0;
  int64_t Bytes = 0;   // content of all files
  int64_t Chunks = 0;  // chunk references in the manifest
  int64_t DistinctChunks = 0;
  ChunkTotals Totals;
  int64_t ManifestSize = 0;
  std::vector<std::string> Notes;  // about the store's history, one line each
  DeltaTotals Deltas;
  PackedTotals Packed;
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
