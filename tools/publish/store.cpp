/*
 * Maps object keys to files under one root folder and reads, sizes and writes them. The object
 * holds only the root path and keeps no cache, so each call sees the folder as it is at that
 * moment.
 */
#include "store.h"

#include "base/files/paths.h"
#include "base/files/exclusive.h"

namespace et {

std::string StoreDir::PathOf(std::string_view key) const { return JoinPath(root_, NativeRelative(key)); }

Status StoreDir::CheckWritable() const {
  if (auto s = MkdirAll(root_); !s) return Fail(Errorf("store folder {} cannot be created: {}", root_, s.error()));
  auto info = Stat(root_);
  if (!info || !info->Dir) return Fail(Errorf("store {} is not a folder", root_));
  // The probe gets a temporary name, so it does not overwrite an object. Opening it for writing is
  // the whole test; a failed removal is ignored.
  std::string probe = TemporaryNameFor(JoinPath(root_, ".write-probe"));
  auto f = OsFile::Open(probe, OsFile::Mode::WriteCreateTruncate);
  if (!f) return Fail(Errorf("store folder {} cannot be written: {}", root_, f.error()));
  f->Close();
  (void)Remove(probe);
  return {};
}

Result<std::optional<std::vector<uint8_t>>> StoreDir::Get(std::string_view key) const {
  std::string path = PathOf(key);
  auto exists = PathExists(path);
  if (!exists) return Fail(exists.error());
  // Absence is a plain result, kept apart from failure, so callers can tell a first release from
  // an unreadable store.
  if (!*exists) return std::optional<std::vector<uint8_t>>();
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  return std::optional<std::vector<uint8_t>>(std::move(*data));
}

Result<std::optional<int64_t>> StoreDir::SizeOf(std::string_view key) const {
  std::string path = PathOf(key);
  auto exists = PathExists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return std::optional<int64_t>();
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  // A folder or other special entry at an object's key is an error, not a missing object.
  if (!info->Regular) return Fail(Errorf("{} is not a regular file", path));
  return std::optional<int64_t>(info->Size);
}

Status StoreDir::Put(std::string_view key, std::span<const uint8_t> data, bool durable) const {
  return WriteFileAtomic(PathOf(key), data, {.Durable = durable});
}

Status StoreDir::Flush() const { return SyncFileSystem(root_); }

}  // namespace et
