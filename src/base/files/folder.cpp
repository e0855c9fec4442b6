/*
 * Walks relative paths one element at a time from a root descriptor, so that a link met on the way
 * stops the call instead of redirecting it. Calls on an entry share a route: Split checks the
 * path, parent opens the folders before the last name, and a descriptor-relative call then acts on
 * that name. Descriptors live in shared Handles, which close them when the last owner goes.
 * MkdirAll walks for itself because it creates as it goes, and WriteAtomic combines it with parent
 * and a temporary file renamed into place.
 */
#include "base/files/folder.h"

#include <cerrno>

#include "base/files/file_open.h"
#include "base/os/path_root.h"
#include "base/os/file_calls.h"
#include "base/os/os_error.h"

namespace et {

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and the second close could hit a file opened since.
struct Folder::Handle {
  Handle(int f, FileCalls& c) : Fd(f), Calls(c) {}
  ~Handle() {
    if (Fd >= 0) Calls.close(Fd);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int Fd;
  FileCalls& Calls;
};

namespace {

// A folder on the way, opened only to open what is inside it.
constexpr int kDirFlags = kOpenDirectory | kOpenPath | kNoFollow;

// The "/"-separated elements of `rel`; false when one is empty, "." or "..", or holds a character
// the system reads as more than a name (on Windows "\", which would walk several folders in one
// open, and ":", which names a stream of a file).
bool Split(std::string_view rel, std::vector<std::string_view>* out) {
  size_t i = 0;
  // Also runs with i equal to the size, so an empty path or a trailing slash yields an empty
  // element and is refused: for "a/" the second round has i = 2 and an empty el.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view el = rel.substr(i, j - i);
    if (el.empty() || el == "." || el == ".." || el.find_first_of(ReservedInNames()) != std::string_view::npos)
      return false;
    // The views point into rel, so its text must stay alive while they are used.
    out->push_back(el);
    i = j + 1;
  }
  return !out->empty();
}

}  // namespace

Result<Folder> Folder::Open(const std::string& path, FileCalls& calls) {
  // Without kNoFollow, unlike kDirFlags: only what lies below the root is held to the rule on
  // links. An empty path opens the working folder.
  int fd = calls.openat(kCwd, path.empty() ? "." : path.c_str(), kOpenDirectory | kOpenPath, 0);
  if (fd < 0) return Fail(OsError("open", path, errno));
  Folder f;
  f.root_ = std::make_shared<Handle>(fd, calls);
  f.path_ = path;
  return f;
}

// A default-built Folder has no root, hence the fallback.
FileCalls& Folder::calls() const { return root_ ? root_->Calls : SystemFileCalls(); }

std::string Folder::Full(std::string_view rel) const { return rel.empty() ? path_ : JoinPath(path_, rel); }

// Walks the folders on the way one by one, each opened from the one before without following a
// link (on Windows, a reparse point: a link or a junction): a link or a file among them stops the
// walk with ENOTDIR.
Result<std::shared_ptr<Folder::Handle>> Folder::parent(std::string_view rel, std::string* leaf, int* err) const {
  std::vector<std::string_view> els;
  if (!Split(rel, &els)) {
    if (err) *err = EINVAL;
    return Fail(OsError("open", Full(rel), EINVAL));
  }
  // A path of one element leaves cur at the root and opens nothing. For "a/b/c" the loop opens a,
  // then b from a, and c becomes the leaf.
  std::shared_ptr<Handle> cur = root_;
  size_t done = 0;
  for (size_t k = 0; k + 1 < els.size(); ++k) {
    std::string el(els[k]);
    // Length of rel walked so far, counting a slash from the second element on, so that an error
    // names the folder that failed: for "ab/c/d" it is 2, then 4, which gives "ab/c".
    done += el.size() + (k ? 1 : 0);
    int fd = calls().openat(cur->Fd, el.c_str(), kDirFlags, 0);
    if (fd < 0) {
      if (err) *err = errno;
      return Fail(OsError("open", Full(rel.substr(0, done)), errno));
    }
    cur = std::make_shared<Handle>(fd, calls());
  }
  *leaf = std::string(els.back());
  return cur;
}

Result<OsFile> Folder::OpenFile(std::string_view rel, OsFile::Mode mode) const {
  std::string leaf;
  auto dir = parent(rel, &leaf);
  if (!dir) return Fail(dir.error());
  // dir must live until this call is done, as it keeps the parent's descriptor open.
  int fd = calls().openat((*dir)->Fd, leaf.c_str(), OpenFlagsOf(mode) | kNoFollow, 0644);
  if (fd < 0) return Fail(OsError("open", Full(rel), errno));
  return OsFile::Adopt(fd, Full(rel), calls());
}

Result<FileInfo> Folder::Lstat(std::string_view rel) const {
  std::string leaf;
  auto dir = parent(rel, &leaf);
  if (!dir) return Fail(dir.error());
  OsStat st;
  if (calls().fstatat((*dir)->Fd, leaf.c_str(), &st, kNoFollow) != 0)
    return Fail(OsError("lstat", Full(rel), errno));
  return InfoOf(st);
}

Result<EntryType> Folder::Type(std::string_view rel) const {
  std::string leaf;
  int err = 0;
  auto dir = parent(rel, &leaf, &err);
  OsStat st;
  // EINVAL is what parent gives for a path that Split refuses. It is reported, not read as
  // Missing.
  if (err == EINVAL) return Fail(dir.error());
  if (!dir) {
    // A link or a file on the way: nothing can be below it.
  } else if (calls().fstatat((*dir)->Fd, leaf.c_str(), &st, kNoFollow) != 0) {
    err = errno;
  }
  // err holds the failure of the walk or of fstatat, whichever came. Below this check it is 0, so
  // st has been filled.
  if (err == ENOENT || err == ENOTDIR) return EntryType::Missing;
  if (err != 0) return Fail(OsError("lstat", Full(rel), err));
  // Tested before Dir, since a junction is both a link and a folder and would otherwise come out
  // as Folder.
  if (st.Link) return EntryType::Link;
  if (st.Dir) return EntryType::Folder;
  if (st.Regular) return EntryType::File;
  return EntryType::Other;
}

Status Folder::MkdirAll(std::string_view rel) const {
  // Split would refuse both of these, yet they name the root, which already exists.
  if (rel.empty() || rel == ".") return {};
  std::vector<std::string_view> els;
  if (!Split(rel, &els)) return Fail(OsError("mkdir", Full(rel), EINVAL));
  std::shared_ptr<Handle> cur = root_;
  size_t done = 0;
  for (size_t k = 0; k < els.size(); ++k) {
    std::string el(els[k]);
    done += el.size() + (k ? 1 : 0);
    FileCalls& os = calls();
    if (os.mkdirat(cur->Fd, el.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(OsError("mkdir", Full(rel.substr(0, done)), errno));
    // Decides what an EEXIST above meant: kDirFlags opens a real folder and refuses a file or a
    // link. The new descriptor is also where the next element is created.
    int fd = os.openat(cur->Fd, el.c_str(), kDirFlags, 0);
    if (fd < 0) return Fail(OsError("mkdir", Full(rel.substr(0, done)), errno));
    cur = std::make_shared<Handle>(fd, calls());
  }
  return {};
}

Status Folder::Rename(std::string_view from, std::string_view to) const {
  std::string fromLeaf, toLeaf;
  auto fromDir = parent(from, &fromLeaf);
  if (!fromDir) return Fail(fromDir.error());
  auto toDir = parent(to, &toLeaf);
  if (!toDir) return Fail(toDir.error());
  // renameat works on the names themselves, so a link at either last name is moved or replaced,
  // not followed.
  if (calls().renameat((*fromDir)->Fd, fromLeaf.c_str(), (*toDir)->Fd, toLeaf.c_str()) != 0)
    return Fail(OsError("rename", Full(from) + " " + Full(to), errno));
  return {};
}

Status Folder::Remove(std::string_view rel) const {
  std::string leaf;
  auto dir = parent(rel, &leaf);
  if (!dir) return Fail(dir.error());
  FileCalls& os = calls();
  if (os.unlinkat((*dir)->Fd, leaf.c_str(), 0) == 0) return {};
  // Tried only when the first call says the entry is a folder. One that still has content fails
  // here, and the error below then carries this second errno.
  if (errno == EISDIR && os.unlinkat((*dir)->Fd, leaf.c_str(), kRemoveDir) == 0) return {};
  return Fail(OsError("remove", Full(rel), errno));
}

// Goes depth first, since only an empty folder can be removed. The work is done by dirfd and name;
// full serves messages alone. Each level holds its descriptor open while its children go, so a
// deep tree needs as many descriptors as it has levels.
Status Folder::removeTree(int dirfd, const std::string& name, const std::string& full) const {
  FileCalls& os = calls();
  OsStat st;
  // An entry that is already gone counts as removed; the unlinkat calls below treat ENOENT the
  // same way.
  if (os.fstatat(dirfd, name.c_str(), &st, kNoFollow) != 0)
    return errno == ENOENT ? Status{} : Fail(OsError("lstat", full, errno));
  if (st.Dir && !st.Link) {
    int fd = os.openat(dirfd, name.c_str(), kDirFlags, 0);
    if (fd < 0) return Fail(OsError("open", full, errno));
    std::vector<std::string> names;
    Status s;
    if (os.listdir(fd, &names) != 0) s = Fail(OsError("open", full, errno));
    for (const auto& n : names)
      if (s = removeTree(fd, n, full + "/" + n); !s) break;
    // Closed before s is looked at, so a failure among the children does not leak the descriptor.
    os.close(fd);
    if (!s) return s;
    if (os.unlinkat(dirfd, name.c_str(), kRemoveDir) != 0 && errno != ENOENT)
      return Fail(OsError("remove", full, errno));
    return {};
  }
  // A junction is a folder to Windows: it goes as one, its target untouched.
  if (os.unlinkat(dirfd, name.c_str(), st.Dir ? kRemoveDir : 0) != 0 && errno != ENOENT)
    return Fail(OsError("remove", full, errno));
  return {};
}

Status Folder::RemoveAll(std::string_view rel) const {
  std::string leaf;
  int err = 0;
  auto dir = parent(rel, &leaf, &err);
  if (!dir) {
    // Nothing can be below a link or a file on the way.
    if (err == ENOENT || err == ENOTDIR) return {};
    return Fail(dir.error());
  }
  return removeTree((*dir)->Fd, leaf, Full(rel));
}

Result<std::vector<std::string>> Folder::List(std::string_view rel) const {
  FileCalls& os = calls();
  // An empty rel lists the root through the descriptor already held; parent would refuse it.
  std::shared_ptr<Handle> folder = root_;
  if (!rel.empty()) {
    std::string leaf;
    auto dir = parent(rel, &leaf);
    if (!dir) return Fail(dir.error());
    int fd = os.openat((*dir)->Fd, leaf.c_str(), kDirFlags, 0);
    if (fd < 0) return Fail(OsError("open", Full(rel), errno));
    folder = std::make_shared<Handle>(fd, calls());
  }
  std::vector<std::string> names;
  if (os.listdir(folder->Fd, &names) != 0) return Fail(OsError("open", Full(rel), errno));
  return names;
}

Status Folder::WriteAtomic(std::string_view rel, std::span<const uint8_t> data, AtomicWriteOptions options) const {
  // The lambda keeps only a view of data, which is enough because it runs before this call
  // returns.
  return WriteAtomic(rel, [data](const OsFile& f) { return f.Write(data); }, options);
}

Status Folder::WriteAtomic(std::string_view rel, const std::function<Status(const OsFile&)>& write,
                           AtomicWriteOptions options) const {
  // Has to come before parent, which opens folders but does not create them. For "a/b/c" this
  // makes "a/b"; a bare name needs nothing.
  if (size_t k = rel.rfind('/'); k != std::string_view::npos)
    if (auto s = MkdirAll(rel.substr(0, k)); !s) return s;
  std::string leaf;
  auto dir = parent(rel, &leaf);
  if (!dir) return Fail(dir.error());
  const int dfd = (*dir)->Fd;
  FileCalls& os = calls();
  // Created exclusively: whatever was planted at the name is not followed, and another is tried.
  std::string tmp, fullTmp;
  int fd = -1;
  // Tries at most 101 names, attempts 0 to 100, and goes on only after EEXIST.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = TemporaryNameFor(leaf);
    // TemporaryNameFor appends to leaf, so what follows leaf.size() is the added suffix; put after
    // the full path, it gives the name for messages.
    fullTmp = Full(rel) + tmp.substr(leaf.size());
    fd = os.openat(dfd, tmp.c_str(), kOpenWrite | kOpenCreate | kOpenExclusive | kNoFollow, 0644);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return Fail(OsError("open", fullTmp, errno));
  }
  Status s;
  {
    // f lives only in this block, so the file is closed before it is renamed or removed. If write
    // fails, both the sync and the rename are skipped.
    OsFile f = OsFile::Adopt(fd, fullTmp, os);
    s = write(f);
    // Without this, a power loss after the rename can leave an empty file in place.
    if (s && options.Durable) s = f.Sync();
  }
  if (s && os.renameat(dfd, tmp.c_str(), dfd, leaf.c_str()) != 0)
    s = Fail(OsError("rename", fullTmp + " " + Full(rel), errno));
  if (!s) {
    // Reached after a failed write, sync or rename; rel has not been replaced at this point.
    os.unlinkat(dfd, tmp.c_str(), 0);
    return s;
  }
  if (!options.Durable) return {};
  // The rename changes the folder, not the file, so it needs a flush of its own. That goes through
  // a new descriptor opened without kOpenPath, not through dfd.
  return SyncAndClose(os, os.openat(dfd, "", kOpenDirectory, 0), &FileCalls::fsync, DirName(Full(rel)));
}

Status Folder::SyncFileSystem() const {
  FileCalls& os = calls();
  // Needs a Folder that came from Open, as root_ is null in a default-built one.
  return SyncAndClose(os, os.openat(root_->Fd, "", kOpenDirectory, 0), &FileCalls::syncfs, path_);
}

Result<DiskSpace> Folder::Space() const {
  OsSpace st;
  if (calls().fstatvfs(root_->Fd, &st) != 0) return Fail(OsError("statvfs", path_, errno));
  DiskSpace d;
  d.Available = st.Available;
  // When no block size is reported, the default of 4096 stays, so Block is never zero for a caller
  // that rounds by it.
  if (st.Block > 0) d.Block = st.Block;
  return d;
}

Result<FileLock> FileLock::Take(const Folder& folder, std::string_view rel) {
  auto f = folder.OpenFile(rel, OsFile::Mode::ReadWriteCreate);
  if (!f) return Fail(f.error());
  // On failure f goes out of scope and closes the file. On success the open file moves into lock,
  // and the lock lasts as long as that file stays open.
  if (auto s = f->TryLock(); !s) return Fail(s.error());
  FileLock lock;
  lock.file_ = std::move(*f);
  return lock;
}

}  // namespace et
