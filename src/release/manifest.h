// The manifest of a release: every file with its size, hash text and the chunks that make it
// up, and the path rules every listed path obeys. The storage keys of manifests and chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/files/mapped_file.h"
#include "release/digest.h"

namespace et {

// Hashes are held as bytes: a manifest may list millions of chunks, and hash text on the heap
// made up most of its memory. They are read and written as hash text.
struct Chunk {
  Digest Hash;         // "h": of the decoded content
  int64_t Size = 0;    // "s": decoded length
  int64_t Stored = 0;  // "c": length of the stored (compressed) object
};

struct File {
  std::string Path;  // relative, "/"-separated, accepted by ValidPath
  int64_t Size = 0;
  Digest SHA256;
  std::vector<Chunk> Chunks;
};

struct Manifest {
  std::string Version;
  std::vector<File> Files;

  // Set by DecodeManifest where the text gave no hash text for a hash (the records can only
  // hold digests): the first file whose own hash, and the first file one of whose chunks' hash,
  // was missing or not hash text. Validate reports them in its order, as if it read the text.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t BadFileHash = kNone;
  size_t BadChunkHash = kNone;

  // The first structural problem, in file order: a refused path, two paths equal after
  // Unicode lower-casing, a path that is a file and the folder of another, a bad file hash, a bad chunk (hash, sizes not positive, or decoded
  // size above the codec's ceiling), chunk sizes that do not add up.
  Status Validate() const;
};

// Decodes manifest JSON with the common reading rules (no validation).
Result<Manifest> DecodeManifest(std::string_view json);
// The same from a mapped file, letting go of its pages as they are read: a manifest of millions
// of chunks is then never resident as text beside its records.
Result<Manifest> DecodeManifest(MappedFile& json);
// The publisher's side: one compact line, keys "version" and "files" with "path", "size",
// "sha256" and "chunks" of {"h", "s", "c"}. The manifest is named by the hash of these bytes.
std::string EncodeManifest(const Manifest& m);

// "chemin refusé dans le manifeste : %q" unless `p` obeys the path rules (which also refuse
// every control byte below 0x20).
Status ValidPath(std::string_view p);
// Exactly 64 characters of "0"-"9" and "a"-"f".
bool ValidHash(std::string_view s);

std::string ManifestKey(std::string_view hash);  // "manifests/" + hash + ".json"
std::string ChunkKey(std::string_view hash);     // "chunks/" + hash[0:2] + "/" + hash
std::string ChunkKey(const Digest& hash);

}  // namespace et
