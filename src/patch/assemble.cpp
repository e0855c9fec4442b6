// Update, second phase: rebuild every file of the rebuild list in the staging area from chunks
// already in place or found in local files; what cannot be found is collected for download.
#include "release/hash.h"
#include "patch/pipeline.h"

namespace et {

Result<std::shared_ptr<OsFile>> fileSet::open(const std::string& path, OsFile::Mode mode) {
  std::lock_guard lock(mu_);
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second);
    return it->second->file;
  }
  auto f = OsFile::Open(path, mode);
  if (!f) return Fail(f.error());
  recent_.push_front(entry{path, std::make_shared<OsFile>(std::move(*f))});
  byPath_[path] = recent_.begin();
  if (recent_.size() > maxOpen_) {
    // A worker still writing through the evicted handle keeps it open until it is done.
    byPath_.erase(recent_.back().path);
    recent_.pop_back();
  }
  return recent_.front().file;
}

Result<size_t> fileSet::create(const std::string& path, int64_t size) {
  if (auto s = MkdirAll(DirName(path)); !s) return Fail(s.error());
  auto f = open(path, OsFile::Mode::ReadWriteCreate);
  if (!f) return Fail(f.error());
  if (auto s = (*f)->Truncate(size); !s) return Fail(s.error());
  std::lock_guard lock(mu_);
  staging_.push_back(path);
  return staging_.size() - 1;
}

Result<std::shared_ptr<OsFile>> fileSet::staging(size_t n) {
  std::string path;
  {
    std::lock_guard lock(mu_);
    path = staging_.at(n);
  }
  return open(path, OsFile::Mode::ReadWriteCreate);
}

Result<std::shared_ptr<OsFile>> fileSet::source(const std::string& path) { return open(path, OsFile::Mode::Read); }

Status fileSet::copyChunk(const std::string& sourcePath, int64_t sourceOff, size_t dest, int64_t destOff,
                          const Chunk& c) {
  auto src = source(sourcePath);
  if (!src) return Fail(src.error());
  std::vector<uint8_t> buf(static_cast<size_t>(c.Size));
  if (auto s = (*src)->ReadFullAt(buf, sourceOff); !s) return s;
  if (Sum(buf) != c.Hash) return Fail(Error::New("morceau local modifié"));
  return writeAt(dest, buf, destOff);
}

Status fileSet::writeAt(size_t n, std::span<const uint8_t> data, int64_t off) {
  auto f = staging(n);
  if (!f) return Fail(f.error());
  if (auto s = (*f)->WriteAt(data, off); !s) return s;
  // The commit syncs the file system; writing back now overlaps that with the download.
  (*f)->StartWriteback(off, static_cast<int64_t>(data.size()));
  return {};
}

void fileSet::closeAll() {
  std::lock_guard lock(mu_);
  byPath_.clear();
  recent_.clear();  // closes every handle no worker holds
}

bool regionMatches(const OsFile& f, int64_t off, const Chunk& c) {
  std::vector<uint8_t> buf(static_cast<size_t>(c.Size));
  if (!f.ReadFullAt(buf, off)) return false;
  return Sum(buf) == c.Hash;
}

namespace {

// Every file of the previous manifest, then every accepted file of the new one; the first place
// found for a hash wins.
std::map<std::string, chunkSource> buildSourceIndex(const updateRun& run) {
  std::map<std::string, chunkSource> index;
  auto indexFile = [&](const File& g) {
    std::string p = run.u.path(g.Path);
    auto info = Stat(p);
    if (!info || info->size != g.Size) return;
    int64_t off = 0;
    for (const Chunk& c : g.Chunks) {
      index.try_emplace(c.Hash, chunkSource{p, off});
      off += c.Size;
    }
  };
  for (const File& g : run.previous.Files) indexFile(g);
  for (const File& g : run.manifest.Files)
    if (run.newFiles.contains(g.Path)) indexFile(g);
  return index;
}

}  // namespace

Error assemble(updateRun& run) {
  auto index = buildSourceIndex(run);
  run.assemblyTotal = 0;
  for (const File* f : run.rebuild) run.assemblyTotal += f->Size;
  run.rep->stage(kStageCheck, run.assemblyTotal);

  for (const File* f : run.rebuild) {
    std::string sp = run.u.stagingPath(f->Path);
    auto existing = Stat(sp);
    bool resume = existing && existing->size == f->Size;
    auto out = run.files.create(sp, f->Size);
    if (!out) return out.error();
    std::shared_ptr<OsFile> outFile;
    if (resume) {
      auto h = run.files.staging(*out);
      if (!h) return h.error();
      outFile = *h;
    }
    int64_t off = 0;
    for (const Chunk& c : f->Chunks) {
      bool placed = resume && regionMatches(*outFile, off, c);
      if (!placed) {
        bool copied = false;
        if (auto src = index.find(c.Hash); src != index.end()) {
          copied = static_cast<bool>(run.files.copyChunk(src->second.path, src->second.off, *out, off, c));
          if (copied) run.reused += c.Size;
        }
        if (!copied) {
          auto& p = run.pendingMap[c.Hash];
          if (!p) {
            p = std::make_shared<pending>(pending{c, {}});
            run.downloadOrder.push_back(c.Hash);
          }
          p->dests.push_back(chunkDest{*out, off});
        }
      }
      run.rep->add(c.Size);
      if (run.ctx.Done()) return run.ctx.Err();
      off += c.Size;
    }
  }
  return Error();
}

}  // namespace et
