// What a release needs from a store, and what a store holds: the two lists that "list" and
// "prune" compare. A new kind of object (deltas, say) joins by a field of ReleaseContent, a line
// of ReferencedKeys and a folder of kObjectFolders.
// Pure reads of the store folder: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/core/error.h"
#include "base/files/folder.h"
#include "release/channel.h"
#include "release/digest.h"
#include "store.h"

namespace et {

// The folders of the store that hold objects named by their hash.
inline constexpr std::string_view kObjectFolders[] = {"chunks", "manifests", "launcher", "deltas"};

// The objects a release's descriptor reaches, with their stored sizes.
struct ReleaseContent {
  Blob Manifest;
  bool HasLauncher = false;
  Blob Launcher;
  std::unordered_map<Digest, int64_t, DigestHash> Chunks;  // distinct chunks -> stored size
  int64_t ChunkRefs = 0;                                  // chunk references in the manifest
  // The release's delta index and the delta objects it offers; none when the store has no
  // index for the manifest (a release made without deltas, or before them).
  bool HasDeltaIndex = false;
  std::vector<Digest> Deltas;  // the delta objects' own hashes, each once
  // The packed forms present in the store: the manifest alone, its patches against earlier
  // manifests, the packed delta index (release/packed_text.h).
  std::vector<std::string> Packed;
};

// Reads the release's manifest from the store (checked against its hash) and gathers what it
// names, with the deltas its index offers (an index that does not read offers none). An error when the manifest is missing, altered or not a manifest.
Result<ReleaseContent> ReadReleaseContent(const StoreDir& store, const Channel& release);

// Every store key the release needs, each once.
std::vector<std::string> ReferencedKeys(const ReleaseContent& r);

// An error naming the first object of the release that is missing or of another size than
// its reference says: a release is made current again only when a client can install it.
Status CheckPresent(const StoreDir& store, const ReleaseContent& r);

struct StoreObject {
  std::string Key;  // "chunks/ab/ab12…", or a leftover temporary file beside the objects
  int64_t Size = 0;
};

// Every file under the object folders, links left out (never followed).
Result<std::vector<StoreObject>> ListObjects(const Folder& store);

}  // namespace et
