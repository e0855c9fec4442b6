/*
 * Reads the signed descriptor of one channel and follows it to the launcher, the manifest, each
 * distinct chunk, the deltas and the packed forms, adding a line to the report for what does not
 * hold. A step that later ones depend on (descriptor, manifest) ends the walk with the report so
 * far; the others note their problem and go on. Chunks are checked by several threads that share
 * two counters and one result slot per chunk, while the report itself is touched by the calling
 * thread alone.
 */
#include "verify_command.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/files/paths.h"
#include "base/os/system.h"
#include "delta_verify.h"
#include "packed_verify.h"
#include "keys.h"
#include "progress_line.h"
#include "release/codec.h"
#include "release/hash.h"
#include "release/manifest.h"
#include "store.h"

namespace et {
namespace {

struct ChunkCheck {
  et::Chunk Chunk;
  std::string Path;  // the first file that uses it, for the reader of the report
};

}  // namespace

Result<VerifyReport> VerifyStore(const VerifyOptions& o, const Context& ctx, ProgressLine* progress) {
  auto pub = ReadPublicKey(o.PubFile);
  if (!pub) return Fail(pub.error());
  auto root = Stat(o.Store);
  if (!root || !root->Dir) return Fail(Errorf("store folder {} does not exist", o.Store));
  StoreDir store(o.Store);
  VerifyReport r;
  // Appends without a lock, so only the calling thread may use it; the workers write to `found`
  // instead.
  auto problem = [&r](std::string text) { r.Problems.push_back(std::move(text)); };
  // The object at `key`, or nullopt once the problem that it cannot be had is noted.
  auto required = [&](const std::string& key) -> std::optional<std::vector<uint8_t>> {
    auto data = store.Get(key);
    if (!data) {
      problem(data.error().message());
      return std::nullopt;
    }
    if (!*data) problem(fmt::format("{}: missing", key));
    return std::move(*data);
  };

  std::string channelKey = ChannelKey(o.Channel);
  auto envelope = required(channelKey);
  if (!envelope) return r;
  auto c = OpenChannel(*envelope, *pub);
  if (!c) {
    problem(fmt::format("{}: {}", channelKey, c.error()));
    return r;
  }
  r.Opened = true;
  r.Channel = *c;
  // A wrong name is noted but does not stop the walk: the descriptor has opened, so what it points
  // to can still be checked.
  if (c->Channel != o.Channel)
    problem(fmt::format("{}: names channel {}, not {}", channelKey, Quote(c->Channel), Quote(o.Channel)));

  if (c->HasLauncher) {
    std::string key = LauncherKey(c->Launcher.Blob.SHA256);
    auto exe = store.Get(key);
    if (!exe) problem(exe.error().message());
    else if (!*exe) problem(fmt::format("{}: missing (launcher {})", key, c->Launcher.Version));
    else if (Sum(**exe) != c->Launcher.Blob.SHA256) problem(fmt::format("{}: content does not match its hash", key));
    else if (static_cast<int64_t>((*exe)->size()) != c->Launcher.Blob.Size)
      problem(fmt::format("{}: {} bytes, the descriptor says {}", key, (*exe)->size(), c->Launcher.Blob.Size));
  }

  std::string manifestKey = ManifestKey(c->Manifest.SHA256);
  auto manifestData = required(manifestKey);
  if (!manifestData) return r;
  // The hash decides whether the bytes are decoded at all; a size that differs is only noted
  // below, since the content is by then known to be what the descriptor names.
  if (Sum(*manifestData) != c->Manifest.SHA256) {
    problem(fmt::format("{}: content does not match its hash", manifestKey));
    return r;
  }
  if (static_cast<int64_t>(manifestData->size()) != c->Manifest.Size)
    problem(fmt::format("{}: {} bytes, the descriptor says {}", manifestKey, manifestData->size(), c->Manifest.Size));
  auto m = DecodeManifest(std::string_view(reinterpret_cast<const char*>(manifestData->data()), manifestData->size()));
  if (!m) {
    problem(fmt::format("{}: {}", manifestKey, m.error()));
    return r;
  }
  if (auto s = m->Validate(); !s) {
    problem(fmt::format("{}: {}", manifestKey, s.error()));
    return r;
  }
  r.Files = static_cast<int64_t>(m->Files.size());
  if (std::none_of(m->Files.begin(), m->Files.end(), [&](const File& f) { return f.Path == c->Executable; }))
    problem(fmt::format("executable {} is not a file of the manifest", Quote(c->Executable)));

  std::vector<ChunkCheck> checks;
  std::unordered_set<Digest, DigestHash> seen;
  int64_t total = 0;
  for (const File& f : m->Files)
    for (const Chunk& ch : f.Chunks)
      if (seen.insert(ch.Hash).second) {
        checks.push_back({ch, f.Path});
        total += ch.Size;
      }
  r.Chunks = static_cast<int64_t>(checks.size());
  r.Bytes = total;

  // Chunks are checked on every core; problems are listed in manifest order.
  if (progress) progress->Stage("verify", total);
  std::vector<std::string> found(checks.size());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0};
  auto worker = [&] {
    // fetch_add hands each index to one worker, so no two write the same slot of `found`. A worker
    // that sees cancellation leaves its index unchecked, with an empty slot.
    for (size_t i; (i = next.fetch_add(1)) < checks.size() && !ctx.Done();) {
      const ChunkCheck& k = checks[i];
      std::string key = ChunkKey(k.Chunk.Hash);
      auto data = store.Get(key);
      if (!data) found[i] = data.error().message();
      else if (!*data) found[i] = fmt::format("{}: missing (in {})", key, k.Path);
      else if (auto d = DecodeChunk(**data, k.Chunk); !d) found[i] = fmt::format("{}: {} (in {})", key, d.error(), k.Path);
      else if (static_cast<int64_t>((*data)->size()) != k.Chunk.Stored)
        found[i] = fmt::format("{}: {} bytes stored, the manifest says {} (in {})", key, (*data)->size(),
                               k.Chunk.Stored, k.Path);
      // fetch_add returns the sum before the addition, so the size is added again: after 100
      // bytes, a chunk of 50 gets 100 back and reports 150.
      int64_t now = done.fetch_add(k.Chunk.Size) + k.Chunk.Size;
      if (progress) progress->Update(now);
    }
  };
  int threads = std::max(1, o.Threads > 0 ? o.Threads : UsableProcessors());
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works too: 4 threads are 3 in the pool plus this one.
  for (int i = 1; i < threads; ++i) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  if (progress) progress->Finish();
  // Must come before the slots are read: after a cancellation an empty slot may mean unchecked
  // rather than sound.
  if (ctx.Done()) return Fail(ctx.Err());
  for (std::string& text : found)
    if (!text.empty()) problem(std::move(text));

  // FromHex is dereferenced without a test because this text has already compared equal to a
  // computed sum above.
  auto deltas = VerifyDeltas(store, *m, *Digest::FromHex(c->Manifest.SHA256), threads, ctx);
  if (!deltas) return Fail(deltas.error());
  r.Deltas = deltas->Deltas;
  r.DeltaBytes = deltas->Bytes;
  r.UnbasedDeltas = deltas->Unbased;
  for (std::string& text : deltas->Problems) problem(std::move(text));
  auto packed = VerifyPacked(store, c->Manifest);
  if (!packed) return Fail(packed.error());
  r.Packed = packed->Checked;
  for (std::string& text : packed->Problems) problem(std::move(text));
  return r;
}

}  // namespace et
