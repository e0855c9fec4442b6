/*
 * Works out which objects belong to a release and which objects a store holds. ReadReleaseContent
 * starts from the descriptor's manifest hash and gathers chunks, launcher, deltas and packed
 * forms; ReferencedKeys turns that into store keys, and CheckPresent compares sizes with the
 * store. ListObjects walks the object folders without regard to any release, and its paths have
 * the form of keys, so the two lists can be compared.
 */
#include "store_objects.h"

#include <fmt/format.h>

#include <algorithm>

#include "release/delta_index.h"
#include "release/hash.h"
#include "release/manifest.h"
#include "release/packed_text.h"

namespace et {
namespace {

Status ReadDeltas(const StoreDir& store, const Channel& release, ReleaseContent& r) {
  auto manifest = Digest::FromHex(release.Manifest.SHA256);
  // A hash that is not valid hex can name no delta index, so the release simply has no deltas.
  if (!manifest) return {};
  auto data = store.Get(DeltaIndexKey(*manifest));
  if (!data) return Fail(data.error());
  if (!*data) return {};
  // The index itself stays with the release even when it does not read: verify reports it.
  r.HasDeltaIndex = true;
  auto index = DecodeDeltaIndex(std::string_view(reinterpret_cast<const char*>((*data)->data()), (*data)->size()), *manifest);
  // HasDeltaIndex is already set here, so the index file stays referenced while the list of deltas
  // remains empty.
  if (!index) return {};
  for (const DeltaEntry& e : index->Entries) r.Deltas.push_back(e.Sha256);
  // Sorted first because unique drops only neighbours: entries naming d2, d1, d2 become d1, d2,
  // and each delta yields one key.
  std::sort(r.Deltas.begin(), r.Deltas.end());
  r.Deltas.erase(std::unique(r.Deltas.begin(), r.Deltas.end()), r.Deltas.end());
  return {};
}

// Packed forms are optional: whichever of them the store holds belongs to the release.
Status ReadPacked(const StoreDir& store, const std::string& hash, ReleaseContent& r) {
  // Adds the key only when the store holds it. Absence is fine, but a failure to look is passed
  // on, so that an object is not taken for missing.
  auto present = [&](const std::string& key) -> Status {
    auto size = store.SizeOf(key);
    if (!size) return Fail(size.error());
    if (*size) r.Packed.push_back(key);
    return {};
  };
  if (auto s = present(PackedManifestKey(hash)); !s) return s;
  if (auto m = Digest::FromHex(hash)) {
    if (auto s = present(PackedDeltaIndexKey(*m)); !s) return s;
  }
  auto root = Folder::Open(store.root());
  if (!root) return Fail(root.error());
  // A store without a manifests folder has no such packed forms to find, which is no error.
  if (auto type = root->Type("manifests"); !type || *type != EntryType::Folder) return {};
  auto names = root->List("manifests");
  if (!names) return Fail(names.error());
  const std::string start = hash + ".from-";
  // The names carry a second part after ".from-" that the descriptor does not tell, so they are
  // found by listing the folder. Names with ".tmp-" are passed over as temporary files.
  for (const std::string& name : *names)
    if (name.starts_with(start) && name.ends_with(".zst") && name.find(".tmp-") == std::string::npos)
      r.Packed.push_back("manifests/" + name);
  return {};
}

}  // namespace

Result<ReleaseContent> ReadReleaseContent(const StoreDir& store, const Channel& release) {
  std::string key = ManifestKey(release.Manifest.SHA256);
  auto data = store.Get(key);
  if (!data) return Fail(data.error());
  if (!*data) return Fail(Errorf("{} (version {}): missing", key, Quote(release.Version)));
  // Hashed before decoding, so the chunk list below comes from exactly the manifest that the
  // descriptor names.
  if (Sum(**data) != release.Manifest.SHA256) return Fail(Errorf("{}: content does not match its hash", key));
  auto m = DecodeManifest(std::string_view(reinterpret_cast<const char*>((*data)->data()), (*data)->size()));
  if (!m) return Fail(Errorf("{}: {}", key, m.error()));
  ReleaseContent r;
  r.Manifest = Blob{release.Manifest.SHA256, static_cast<int64_t>((*data)->size())};
  r.HasLauncher = release.HasLauncher;
  r.Launcher = release.Launcher.Blob;
  for (const File& f : m->Files) {
    r.ChunkRefs += static_cast<int64_t>(f.Chunks.size());
    // emplace keeps the first entry for a hash, so a chunk used by ten files is held once, while
    // ChunkRefs counts all ten uses.
    for (const Chunk& c : f.Chunks) r.Chunks.emplace(c.Hash, c.Stored);
  }
  if (auto s = ReadDeltas(store, release, r); !s) return Fail(s.error());
  if (auto s = ReadPacked(store, release.Manifest.SHA256, r); !s) return Fail(s.error());
  return r;
}

std::vector<std::string> ReferencedKeys(const ReleaseContent& r) {
  std::vector<std::string> keys;
  // The 2 leaves room for the manifest and the launcher; deltas and packed keys may make the
  // vector grow.
  keys.reserve(r.Chunks.size() + 2);
  keys.push_back(ManifestKey(r.Manifest.SHA256));
  if (r.HasLauncher) keys.push_back(LauncherKey(r.Launcher.SHA256));
  for (const auto& [hash, stored] : r.Chunks) keys.push_back(ChunkKey(hash));
  if (r.HasDeltaIndex) {
    if (auto m = Digest::FromHex(r.Manifest.SHA256)) keys.push_back(DeltaIndexKey(*m));
  }
  for (const Digest& d : r.Deltas) keys.push_back(DeltaKey(d));
  keys.insert(keys.end(), r.Packed.begin(), r.Packed.end());
  return keys;
}

// Compares sizes only and reads no content, so it is quick but does not notice altered bytes of
// the right length. Deltas and packed forms are not looked at, and the manifest was already hashed
// by ReadReleaseContent.
Status CheckPresent(const StoreDir& store, const ReleaseContent& r) {
  auto expect = [&](const std::string& key, int64_t size) -> Status {
    auto got = store.SizeOf(key);
    if (!got) return Fail(got.error());
    if (!*got) return Fail(Errorf("{} is missing from the store", key));
    if (**got != size) return Fail(Errorf("{} holds {} bytes, the release says {}", key, **got, size));
    return {};
  };
  if (r.HasLauncher) {
    if (auto s = expect(LauncherKey(r.Launcher.SHA256), r.Launcher.Size); !s) return s;
  }
  for (const auto& [hash, stored] : r.Chunks)
    if (auto s = expect(ChunkKey(hash), stored); !s) return s;
  return {};
}

namespace {

// Appends each regular file below rel, with its path relative to the store's root. depth counts
// the folder levels still to enter: from "chunks" with 2, "chunks/ab" is walked with 1 and a
// folder inside it with 0, where files are still listed but folders are not entered. Entries that
// are neither file nor folder are left out.
Status Walk(const Folder& store, const std::string& rel, int depth, std::vector<StoreObject>& out) {
  auto names = store.List(rel);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    std::string child = rel + "/" + name;
    auto type = store.Type(child);
    if (!type) return Fail(type.error());
    if (*type == EntryType::Folder && depth > 0) {
      if (auto s = Walk(store, child, depth - 1, out); !s) return s;
    } else if (*type == EntryType::File) {
      auto info = store.Lstat(child);
      if (!info) return Fail(info.error());
      out.push_back({child, info->Size});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<StoreObject>> ListObjects(const Folder& store) {
  std::vector<StoreObject> out;
  for (std::string_view folder : kObjectFolders) {
    auto type = store.Type(folder);
    if (!type) return Fail(type.error());
    // An object folder that does not exist yet, as in a new store, adds nothing to the list.
    if (*type != EntryType::Folder) continue;
    // chunks/ab/hash is the deepest layout; one level of spare depth finds strays too.
    if (auto s = Walk(store, std::string(folder), 2, out); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace et
