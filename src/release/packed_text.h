// Packed forms of the store's text documents: the manifest and the delta index, each also
// stored as one Zstandard frame under a key of its own, and a manifest also as a frame made
// against an earlier release's manifest (its reference prefix), which a client updating from
// that release holds already. None is signed and no older client asks for them: a client
// unpacks what it fetched and proves the text by the hash the signed descriptor gives (the
// manifest) or by the manifest hash it names (the index), and falls back to the plain
// document whenever a packed one is missing or unusable.
//
//   manifests/<hash>.json.zst              the manifest alone
//   manifests/<hash>.from-<earlier>.zst    the manifest against manifest <earlier>
//   deltas/<manifest hash>.json.zst        the delta index alone
//
// Threads: PackText and the key functions are pure and safe from any thread; an Unpacker
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "release/digest.h"

namespace et {

std::string PackedManifestKey(std::string_view hash);
std::string ManifestPatchKey(std::string_view hash, std::string_view earlier);
std::string PackedDeltaIndexKey(const Digest& manifest);

// A manifest patch is made, and tried, only when both manifests are at most this long: the
// client holds the earlier text mapped and a window of the new one while it unpacks.
inline constexpr int64_t kMaxPatchedManifest = 16 << 20;
// The window of a frame packed without a prefix; a reader refuses a larger one.
inline constexpr int kPackedWindowLog = 23;

// One frame of `text` at zstd `level`, declaring its size and carrying a checksum, with
// `prefix` (may be empty) as its reference prefix and a window that just covers both (no more
// than 2^kPackedWindowLog without a prefix).
Result<std::vector<uint8_t>> PackText(std::span<const uint8_t> text, std::span<const uint8_t> prefix, int level);

// Unpacks one frame arriving in pieces, handing the text to a sink as it is decoded. Refused
// before anything is decoded: a frame that does not declare its size, declares more than
// `maxText` (or other than `exactText` when that is not negative), names a dictionary, or asks
// for a window beyond the prefix and text it covers (beyond 2^kPackedWindowLog without a
// prefix). Refused later: bytes after the frame, a checksum that fails, a text of another
// length than declared. Errors in English from the decoder, wrapped by the caller.
class Unpacker {
 public:
  using Sink = std::function<Status(std::span<const uint8_t>)>;
  Unpacker(std::span<const uint8_t> prefix, int64_t maxText, int64_t exactText, Sink sink);
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  Status Feed(std::span<const uint8_t> piece);
  // Whether the frame ended whole.
  Status Finish();

 private:
  Status header(std::span<const uint8_t> piece);
  std::span<const uint8_t> prefix_;
  int64_t maxText_, exactText_;
  Sink sink_;
  void* dctx_ = nullptr;
  std::vector<uint8_t> head_;  // the frame's first bytes, until its header is whole
  std::vector<uint8_t> out_;
  int64_t declared_ = -1, produced_ = 0;
  bool ended_ = false;
};

// The whole text of a packed frame held in memory.
Result<std::vector<uint8_t>> UnpackText(std::span<const uint8_t> packed, std::span<const uint8_t> prefix,
                                        int64_t maxText);

}  // namespace et
