/*
 * Publishes a game folder as a release: PublishRelease settles the options, key, launcher and file
 * list, then takes the store's lock and builds everything else under it. Its results feed each
 * other: the chunk writer and BuildManifest give the manifest, whose encoded text is hashed, and
 * that hash names the manifest inside the signed descriptor. The descriptor's Put is the moment
 * the channel changes; a return before it leaves the channel on its old release. The helpers above
 * it check the key, the paths and the current descriptor beforehand, and read the written result
 * back afterwards.
 */
#include "release_command.h"

#include <cstdlib>
#include <unordered_set>

#include "authenticode.h"
#include "base/files/folder.h"
#include "base/files/paths.h"
#include "base/core/instant.h"
#include "base/os/system.h"
#include "chunker.h"
#include "compress.h"
#include "game_scan.h"
#include "history.h"
#include "keys.h"
#include "manifest_builder.h"
#include "packed_writer.h"
#include "progress_line.h"
#include "release/hash.h"
#include "release/manifest.h"
#include "release/sign.h"
#include "store.h"

namespace et {
namespace {

// Views the string's bytes without copying them, so the string must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An instant given by the caller keeps the precision it was written with; only the clock's own
// reading is cut to milliseconds.
Result<Instant> PublishedAt(const std::string& text) {
  if (text.empty()) {
    // Milliseconds are plenty to order releases and keep the text short.
    int64_t ns = WallClockNanos();
    // The remainder is what lies below a millisecond: a reading that ends in 123'456'789 loses
    // 456'789 and ends in 123'000'000.
    return Instant::FromUnixNanos(ns - ns % 1'000'000);
  }
  auto t = Instant::Parse(text);
  if (!t) return Fail(Errorf("--published {}: not an RFC 3339 date-time ({})", Quote(text), t.error()));
  return *t;
}

// Refuses a release that would not supersede the channel's current descriptor.
Status CheckSupersedes(const StoreDir& store, const std::string& channel, const Instant& published,
                       std::span<const uint8_t> pub) {
  auto current = store.Get(ChannelKey(channel));
  if (!current) return Fail(current.error());
  // A channel without a descriptor has nothing to supersede, so its first release passes with any
  // instant.
  if (!*current) return {};
  auto c = OpenChannel(**current, pub);
  if (!c)
    return Fail(Errorf("the current descriptor of channel {} does not open with this key ({}); --force replaces it",
                       Quote(channel), c.error()));
  // The comparison is strict: a release with the very instant of the current one is refused too,
  // since neither would be the later.
  if (!(c->Published < published))
    return Fail(Errorf("channel {} already has version {} published {}; a new release must be published later "
                       "(--published) or forced (--force)",
                       Quote(channel), Quote(c->Version), c->Published.Format()));
  return {};
}

// Compares text only, so both paths must already be resolved and use "/". The added slash keeps
// siblings apart: "/games/ember2" is not inside "/games/ember", though it starts with the same
// letters. A folder that already ends in "/", such as the root, gets no second one.
bool Inside(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder.ends_with('/') ? folder : folder + "/");
}

// Every file of the game folder is published: neither the signing key nor the store may lie in
// it. And the key stays private, by ssh's rule for private keys: no access for group or others.
Status CheckKeyAndStore(const ReleaseOptions& o) {
  auto game = ResolvedPath(o.GameDir);
  if (!game) return Fail(game.error());
  const std::pair<const char*, const std::string*> places[] = {{"the key file", &o.KeyFile}, {"the store", &o.Store}};
  for (const auto& [what, path] : places) {
    auto resolved = ResolvedPath(*path);
    if (!resolved) return Fail(resolved.error());
    // The message shows the paths as the user typed them, while the test uses the resolved ones.
    if (Inside(*resolved, *game))
      return Fail(Errorf("{} {} lies inside the game folder {}: it would be published with the game", what, *path,
                         o.GameDir));
  }
  return CheckKeyIsPrivate(o.KeyFile);
}

// Stores the launcher executable unless an intact copy is there.
Status PutLauncher(const StoreDir& store, const std::vector<uint8_t>& exe, const std::string& hash) {
  std::string key = LauncherKey(hash);
  auto existing = store.Get(key);
  if (!existing) return Fail(existing.error());
  // The name alone proves nothing, so the stored bytes are hashed again: a damaged copy under the
  // right key falls through to the Put and is replaced.
  if (*existing && Sum(**existing) == hash) return {};
  return store.Put(key, exe, true);
}

// Reads back what was written, as a client will: the descriptor opens under the key's public
// half and names our manifest, whose bytes hash to that name.
Status CheckPublished(const StoreDir& store, const Channel& want, std::span<const uint8_t> pub) {
  auto data = store.Get(ChannelKey(want.Channel));
  if (!data) return Fail(data.error());
  if (!*data) return Fail(Errorf("{} vanished after writing", ChannelKey(want.Channel)));
  auto c = OpenChannel(**data, pub);
  if (!c) return Fail(Errorf("the written descriptor does not open: {}", c.error()));
  if (c->Version != want.Version || c->Manifest.SHA256 != want.Manifest.SHA256)
    return Fail(Error::New("the written descriptor differs from the one signed"));
  // The manifest is fetched by the hash that the descriptor read back from the store names, and
  // hashed from the store's bytes rather than from memory, so this follows the same chain a client
  // does.
  auto manifest = store.Get(ManifestKey(c->Manifest.SHA256));
  if (!manifest) return Fail(manifest.error());
  if (!*manifest || Sum(**manifest) != c->Manifest.SHA256)
    return Fail(Errorf("{} is missing or altered after writing", ManifestKey(c->Manifest.SHA256)));
  return {};
}

}  // namespace

bool ValidChannelName(std::string_view name) {
  // "." and ".." consist of allowed characters and would pass the loop, but as path steps they
  // would not name a file under the channels folder.
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    // The ranges are spelled out so that the result does not depend on the locale, and every byte
    // outside ASCII is refused.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

Result<ReleaseSummary> PublishRelease(const ReleaseOptions& o, const Context& ctx, ProgressLine* progress) {
  // Everything that can be refused is refused before the first write.
  if (o.Version.empty()) return Fail(Error::New("--version must not be empty"));
  if (!ValidChannelName(o.Channel))
    return Fail(Errorf("channel name {}: use letters, digits, \".\", \"_\" and \"-\"", Quote(o.Channel)));
  if (auto s = ValidPath(o.Executable); !s) return Fail(Errorf("--executable: {}", s.error()));
  if (o.Level < Compressor::kMinLevel || o.Level > Compressor::kMaxLevel)
    return Fail(Errorf("--level {}: use {} to {}", o.Level, Compressor::kMinLevel, Compressor::kMaxLevel));
  if (o.DeltaDepth < 0 || o.DeltaDepth > kMaxDeltaDepth)
    return Fail(Errorf("--delta-depth {}: use 0 to {}", o.DeltaDepth, kMaxDeltaDepth));
  auto params = ChunkerParams::ForAverage(o.ChunkSize);
  if (!params) return Fail(Errorf("--chunk-size: {}", params.error()));
  // The two tests differ exactly when one option is given without the other; both or neither pass.
  if (o.LauncherFile.empty() != o.LauncherVersion.empty())
    return Fail(Error::New("--launcher and --launcher-version go together"));
  if (o.RequireSigned && o.LauncherFile.empty()) return Fail(Error::New("--require-signed goes with --launcher"));
  // The instant is fixed here, before the long work: a run that starts at 12:00 and ends at 12:20
  // publishes as 12:00, and that is the value compared with the current descriptor.
  auto published = PublishedAt(o.Published);
  if (!published) return Fail(published.error());

  // This comes before the seed is read, so a key file open to others is refused without being
  // used.
  if (auto s = CheckKeyAndStore(o); !s) return Fail(s.error());
  auto seed = ReadPrivateSeed(o.KeyFile);
  if (!seed) return Fail(seed.error());
  // The public half is derived from the seed, so each OpenChannel below tests against the very key
  // that signs this release.
  auto pub = PublicKeyFromSeed(*seed);
  if (!pub) return Fail(pub.error());

  std::string notes;
  if (!o.NotesFile.empty()) {
    auto text = ReadFileText(o.NotesFile);
    if (!text) return Fail(Errorf("--notes: {}", text.error()));
    notes = std::move(*text);
  }
  // From here on an empty vector means that no launcher was given. That is why an empty launcher
  // file is refused below: it would otherwise be dropped without a word.
  std::vector<uint8_t> launcher;
  if (!o.LauncherFile.empty()) {
    auto exe = ReadFile(o.LauncherFile);
    if (!exe) return Fail(Errorf("--launcher: {}", exe.error()));
    if (exe->empty()) return Fail(Errorf("--launcher {} is empty", o.LauncherFile));
    if (o.RequireSigned) {
      if (auto s = CheckAuthenticodeSigned(*exe); !s) return Fail(Errorf("--launcher {}: {}", o.LauncherFile, s.error()));
    }
    launcher = std::move(*exe);
  }

  auto files = ScanGameFolder(o.GameDir);
  if (!files) return Fail(files.error());
  bool hasExecutable = false;
  int64_t total = 0;
  for (const GameFile& f : *files) {
    // The match is exact, letter case included, against the path as the scan reports it.
    hasExecutable = hasExecutable || f.Path == o.Executable;
    total += f.Size;
  }
  if (!hasExecutable)
    return Fail(Errorf("--executable {} is not a file of the game folder {}", Quote(o.Executable), o.GameDir));

  StoreDir store(o.Store);
  if (auto s = store.CheckWritable(); !s) return Fail(s.error());
  // One release at a time per store, held to the end: two at once could publish the older one
  // last, each having checked the channel before the other wrote it.
  auto storeFolder = Folder::Open(o.Store);
  if (!storeFolder) return Fail(storeFolder.error());
  // The lock belongs to this local variable, so it stays held until the function returns, on the
  // error paths as well. Checks that depend on the store's state, such as CheckSupersedes, must
  // stay below this line.
  auto lock = FileLock::Take(*storeFolder, kReleaseLock);
  if (!lock)
    return Fail(Errorf("another release is being published to {} (lock {}: {}); try again when it ends", o.Store,
                       kReleaseLock, lock.error()));
  if (!o.Force) {
    if (auto s = CheckSupersedes(store, o.Channel, *published, *pub); !s) return Fail(s.error());
  }
  // The history only serves the other commands: a store it cannot be read from still takes
  // the release, and says so.
  std::vector<std::string> historyNotes;
  auto history = LoadHistory(store, *pub);
  if (history) historyNotes = history->Notes;
  else historyNotes.push_back(fmt::format("history not updated: {}", history.error()));
  // These hashes are collected while the earlier manifests are read and are handed to
  // WritePackedManifest further down.
  std::vector<std::string> earlierHashes;
  auto earlier =
      EarlierManifests(store, o.Channel, o.DeltaDepth, *pub, history ? &*history : nullptr, &earlierHashes);
  if (!earlier) return Fail(earlier.error());

  // Chunks.
  if (progress) progress->Stage("chunks", total);
  // Declared before the writer, whose callback holds a reference to it, so that it outlives the
  // writer. It is atomic because several compressing threads may report at once.
  std::atomic<int64_t> done{0};
  int threads = o.Threads > 0 ? o.Threads : UsableProcessors();
  ChunkWriter writer(store, o.Level, threads, ctx, [&](int64_t n) {
    // fetch_add returns the count before the addition, so n is added once more: with 100 bytes
    // done, a report of 50 gives 150.
    int64_t now = done.fetch_add(n) + n;
    if (progress) progress->Update(now);
  });
  auto manifest = BuildManifest(*files, o.Version, *params, writer, ctx);
  // Finish comes before the error test so that the progress display is closed after a failure too.
  if (progress) progress->Finish();
  if (!manifest) return Fail(manifest.error());

  // The manifest, checked as a client will decode it.
  std::string manifestText = EncodeManifest(*manifest);
  // The hash is of this exact text. The same string is decoded for the check, stored and measured
  // for the descriptor; encoding the manifest a second time for any of these could break the
  // match.
  std::string manifestHash = Sum(manifestText);
  auto decoded = DecodeManifest(manifestText);
  if (!decoded) return Fail(Errorf("the encoded manifest does not decode: {}", decoded.error()));
  if (auto s = decoded->Validate(); !s) return Fail(Errorf("the encoded manifest is refused: {}", s.error()));
  if (decoded->Files.size() != manifest->Files.size())
    return Fail(Error::New("the encoded manifest lost files"));

  // Deltas and packed forms are written before the flush below, so it covers them together with
  // the chunks.
  auto deltas = WriteDeltas(store, *manifest, DigestOf(manifestText), *earlier, o.Level, threads, ctx);
  if (!deltas) return Fail(deltas.error());
  auto packed = WritePackedManifest(store, manifestText, manifestHash, earlierHashes);
  if (!packed) return Fail(packed.error());

  // Every chunk reaches the disk before anything names it.
  if (auto s = store.Flush(); !s) return Fail(s.error());
  // Durable, because the flush has already run: the manifest must reach the disk on its own before
  // a descriptor names it. The launcher below is put the same way.
  if (auto s = store.Put(ManifestKey(manifestHash), manifestText, true); !s) return Fail(s.error());

  Channel c;
  c.Channel = o.Channel;
  c.Version = o.Version;
  c.Build = o.Build;
  c.Published = *published;
  c.Manifest = Blob{manifestHash, static_cast<int64_t>(manifestText.size())};
  if (!launcher.empty()) {
    c.HasLauncher = true;
    c.Launcher = et::Launcher{o.LauncherVersion, Blob{Sum(launcher), static_cast<int64_t>(launcher.size())}};
    if (auto s = PutLauncher(store, launcher, c.Launcher.Blob.SHA256); !s) return Fail(s.error());
  }
  c.AccountURL = o.AccountUrl;
  c.Executable = o.Executable;
  c.Arguments = o.Arguments;
  c.Notes = notes;

  std::string payload = EncodeChannel(c);
  // The signature covers these payload bytes, and the envelope is built from the same string, so
  // the payload must not be changed or encoded again between the two calls.
  auto sig = SignEd25519(*seed, AsBytes(payload));
  if (!sig) return Fail(sig.error());
  std::string envelope = EncodeEnvelope(AsBytes(payload), *sig);
  // Opened in memory first, so an envelope that does not verify never replaces the channel's
  // working descriptor.
  if (auto opened = OpenChannel(AsBytes(envelope), *pub); !opened)
    return Fail(Errorf("the signed descriptor does not open: {}", opened.error()));

  // The last point where a cancel still stops the release: nothing after the descriptor is written
  // looks at the context.
  if (ctx.Done()) return Fail(ctx.Err());
#ifdef EMBERTIDE_TEST_HOOKS
  // _Exit runs no destructors, so nothing is tidied up, much as when the process is killed.
  if (GetEnv(kTestStopEnv) == "before-channel") std::_Exit(86);
#endif
  if (auto s = store.Put(ChannelKey(o.Channel), envelope, true); !s) return Fail(s.error());
  if (auto s = CheckPublished(store, c, *pub); !s) return Fail(s.error());
  if (history) {
    // The history keeps the envelope's exact bytes beside the decoded channel. The release already
    // stands at this point, so a failed save becomes a note and not an error.
    RecordCurrent(*history, o.Channel, std::vector<uint8_t>(envelope.begin(), envelope.end()), c, "release", "",
                  NowMillis());
    if (auto s = SaveHistory(store, *history); !s)
      historyNotes.push_back(fmt::format("history not updated: {}", s.error()));
  }

  ReleaseSummary sum;
  // The channel is moved out here, so nothing below may read c.
  sum.Channel = std::move(c);
  sum.Files = static_cast<int64_t>(manifest->Files.size());
  std::unordered_set<Digest, DigestHash> distinct;
  sum.Bytes = 0;
  for (const File& f : manifest->Files) {
    sum.Bytes += f.Size;
    sum.Chunks += static_cast<int64_t>(f.Chunks.size());
    // A chunk that several files share counts once here but each time in Chunks: files made of A,
    // B and B, C give 4 chunks and 3 distinct ones.
    for (const Chunk& ch : f.Chunks) distinct.insert(ch.Hash);
  }
  sum.DistinctChunks = static_cast<int64_t>(distinct.size());
  sum.Totals = writer.totals();
  sum.ManifestSize = static_cast<int64_t>(manifestText.size());
  sum.Notes = std::move(historyNotes);
  sum.Deltas = *deltas;
  sum.Packed = *packed;
  return sum;
}

}  // namespace et
