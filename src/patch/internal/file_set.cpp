// The staging and source files of one update, opened on demand through a small cache.
#include "base/files/paths.h"
#include "release/hash.h"
#include "patch/internal/file_set.h"

namespace et::patch {

Result<std::shared_ptr<OsFile>> FileSet::open(const std::string& path, OsFile::Mode mode) {
  MutexLock lock(mu_);
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->File;
  }
  auto f = game_.OpenFile(path, mode);
  if (!f) return Fail(f.error());
  recent_.push_front(Entry{path, std::make_shared<OsFile>(std::move(*f))});
  byPath_[path] = recent_.begin();
  if (recent_.size() > maxOpen_) {
    // A worker still writing through the evicted handle keeps it open until it is done.
    byPath_.erase(recent_.back().Path);
    recent_.pop_back();
  }
  return recent_.front().File;
}

Result<size_t> FileSet::create(const std::string& path, int64_t size) {
  if (auto s = game_.MkdirAll(DirName(path)); !s) return Fail(s.error());
  auto f = open(path, OsFile::Mode::ReadWriteCreate);
  if (!f) return Fail(f.error());
  if (auto s = (*f)->Truncate(size); !s) return Fail(s.error());
  MutexLock lock(mu_);
  staging_.push_back(path);
  return staging_.size() - 1;
}

Result<std::shared_ptr<OsFile>> FileSet::staging(size_t n) {
  std::string path;
  {
    MutexLock lock(mu_);
    path = staging_.at(n);
  }
  return open(path, OsFile::Mode::ReadWriteCreate);
}

Result<std::shared_ptr<OsFile>> FileSet::source(const std::string& path) { return open(path, OsFile::Mode::Read); }

Status FileSet::readChunk(const std::string& path, int64_t off, const Chunk& c, std::vector<uint8_t>& buf,
                          bool check) {
  auto src = source(path);
  if (!src) return Fail(src.error());
  if (check) return readChecked(**src, off, c, buf);
  buf.resize(static_cast<size_t>(c.Size));
  return (*src)->ReadFullAt(buf, off);
}

Status FileSet::writeAt(size_t n, std::span<const uint8_t> data, int64_t off) {
  auto f = staging(n);
  if (!f) return Fail(f.error());
  return (*f)->WriteAt(data, off);
}

void FileSet::startWriteback(size_t n, int64_t off, int64_t len) {
  if (auto f = staging(n)) (*f)->StartWriteback(off, len);
}

void FileSet::closeAll() {
  MutexLock lock(mu_);
  byPath_.clear();
  recent_.clear();  // closes every handle no worker holds
  // The staging files are numbered no more: a game of many files leaves megabytes of paths here.
  std::vector<std::string>().swap(staging_);
}

Status readChecked(const OsFile& f, int64_t off, const Chunk& c, std::vector<uint8_t>& buf) {
  buf.resize(static_cast<size_t>(c.Size));
  if (auto s = f.ReadFullAt(buf, off); !s) return s;
  if (DigestOf(buf) != c.Hash) return Fail(Error::New("morceau local modifié"));
  return {};
}

Result<std::vector<uint8_t>> readChecked(const OsFile& f, int64_t off, const Chunk& c) {
  std::vector<uint8_t> buf;
  if (auto s = readChecked(f, off, c, buf); !s) return Fail(s.error());
  return buf;
}

}  // namespace et::patch
