/*
 * Carries out path operations and part of the open-file operations through the OsCalls seam, and
 * turns each reported failure into an Error built from errno. Because errno carries the cause, it
 * has to be read before another system call can change it. Stat and Lstat share one helper, while
 * MkdirAll and RemoveAll call themselves, the first up towards the root and the second down into
 * the tree. The two sync functions open a descriptor and leave flushing and closing to
 * SyncAndClose.
 */
#include "base/fs.h"

#include <cerrno>
#include <filesystem>

#include "base/fs_open.h"
#include "base/fs_root.h"
#include "base/os_calls.h"
#include "base/os_error.h"
#include "base/working_dir.h"

namespace et {
namespace {

// Asked again at every call rather than kept, so a change of the current OsCalls takes effect at
// once.
OsCalls& Os() { return OsCalls::Current(); }

bool IsSeparator(char c) { return PathSeparators().find(c) != std::string_view::npos; }

// Opens `path` to flush it: as a file or, where the system opens a folder only as one, as a
// folder. A failure is the first open's.
int OpenAny(const std::string& path) {
  int fd = Os().openat(kCwd, path.c_str(), kOpenRead, 0);
  if (fd >= 0 || (errno != EISDIR && errno != EACCES)) return fd;
  int err = errno;
  // If this open fails too, errno is put back: for an unreadable plain file the caller sees the
  // first EACCES, not a complaint that it is no folder.
  fd = Os().openat(kCwd, path.c_str(), kOpenDirectory, 0);
  if (fd < 0) errno = err;
  return fd;
}

// `flags` is 0 or kNoFollow, and also picks the word in the error text. `link` may be null when
// the caller does not ask.
Result<FileInfo> StatPath(const std::string& path, int flags, bool* link) {
  OsStat st;
  if (Os().fstatat(kCwd, path.c_str(), &st, flags) != 0) return Fail(OsError(flags ? "lstat" : "stat", path, errno));
  if (link) *link = st.link;
  return InfoOf(st);
}

}  // namespace

FileInfo InfoOf(const OsStat& st) {
  FileInfo fi;
  fi.size = st.size;
  fi.mtime_ns = st.mtime_ns;
  fi.allocated = st.allocated;
  fi.regular = st.regular;
  fi.dir = st.dir;
  fi.mode = st.mode;
  return fi;
}

Result<OsFile> OsFile::Open(const std::string& path, Mode mode) {
  int fd = Os().openat(kCwd, path.c_str(), OpenFlagsOf(mode), 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return Adopt(fd, path);
}

Status OsFile::TryLock() const {
  if (Os().lock(fd_) == 0) return {};
  // A lock held elsewhere gets its own kind, so callers can tell it from a real failure of the
  // call.
  if (errno == EWOULDBLOCK)
    return Fail(Error::New(fmt::format("lock {}: held by another process", path_), ErrorKind::InUse));
  return Fail(OsError("lock", path_, errno));
}

Status OsFile::SetMode(int mode) const {
  if (Os().fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail(OsError("chmod", path_, errno));
  return {};
}

void OsFile::StartWriteback(int64_t off, int64_t len) const { (void)Os().start_writeback(fd_, off, len); }

Result<int64_t> OsFile::Size() const {
  OsStat st;
  if (Os().fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
  return st.size;
}

Result<FileInfo> Stat(const std::string& path) { return StatPath(path, 0, nullptr); }

Result<FileInfo> Lstat(const std::string& path, bool* symlink) { return StatPath(path, kNoFollow, symlink); }

Result<std::string> ResolvedPath(const std::string& path) {
  std::string whole = MakeAbsolute(path);
  const size_t rootLen = RootOf(whole).length;
  if (rootLen == 0) {
    // Relative still: the working folder cannot be had.
    std::error_code ec;
    (void)std::filesystem::current_path(ec);
    return Fail(Errorf("{} : {}", path, ec.message()));
  }
  // The longest leading part that exists is resolved by the system; the rest, not made yet,
  // is appended and cleaned as text.
  for (size_t end = whole.size();;) {
    // With "/a/b" a link to "/c" and no "new" in it, "/a/b/new/x" is tried at lengths 10, 8 and 4;
    // "/a/b" resolves to "/c", and "/c" + "/" + "/new/x" is cleaned to "/c/new/x".
    std::string head = whole.substr(0, end);
    std::string resolved;
    if (Os().realpath(head.c_str(), &resolved) == 0) return CleanPath(resolved + "/" + whole.substr(end));
    // Only a missing part is a reason to try a shorter head; a refused access, for example, ends
    // the search with its own error.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(OsError("realpath", head, errno));
    size_t k = end > rootLen ? whole.find_last_of(PathSeparators(), end - 1) : std::string::npos;
    // No separator is left beyond the root, so the root itself is tried once; if that has failed
    // as well, the loop must end here.
    if (k == std::string::npos || k < rootLen) {
      if (end <= rootLen) return Fail(OsError("realpath", whole, errno));
      k = rootLen;
    }
    end = k;
  }
}

Status MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  OsStat st;
  // Ends the recursion at the first existing folder, links followed. A failed stat is not reported
  // here: the mkdirat below gives the error.
  if (Os().fstatat(kCwd, path.c_str(), &st, 0) == 0) {
    if (st.dir) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // The parent is taken textually, not cleaned: "a/x/../y" needs "a/x" to exist.
  const size_t rootLen = RootOf(path).length;
  // For "a/b/", i drops to 3 past the trailing separator and j to 2 at the start of "b", so the
  // parent made first is "a".
  size_t i = path.size();
  while (i > rootLen && IsSeparator(path[i - 1])) --i;
  size_t j = i;
  while (j > rootLen && !IsSeparator(path[j - 1])) --j;
  if (j > rootLen && j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1)); !s) return s;
  }
  // EEXIST is accepted because another process or thread may make the folder after the stat above.
  if (Os().mkdirat(kCwd, path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (Os().renameat(kCwd, from.c_str(), kCwd, to.c_str()) != 0) return Fail(OsError("rename", from + " " + to, errno));
  return {};
}

Status SetMode(const std::string& path, int mode) {
  if (Os().fchmodat(kCwd, path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(OsError("chmod", path, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (Os().unlinkat(kCwd, path.c_str(), 0) == 0) return {};
  // A folder is tried a second time as a folder; if that fails, errno is from this second call,
  // such as ENOTEMPTY for one with entries.
  if (errno == EISDIR && Os().unlinkat(kCwd, path.c_str(), kRemoveDir) == 0) return {};
  return Fail(OsError("remove", path, errno));
}

Status RemoveAll(const std::string& path) {
  OsStat st;
  if (Os().fstatat(kCwd, path.c_str(), &st, kNoFollow) != 0) {
    // Only a path that is not there counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(OsError("lstat", path, errno));
  }
  // A link goes as itself (a junction, a folder to Windows, as one); what it points to is not
  // touched.
  if (st.dir && !st.link) {
    // The names are all collected before the first removal. An entry that cannot be removed stops
    // the work, leaving those after it in place.
    auto names = ListDir(path);
    if (!names) return Fail(names.error());
    for (const auto& n : *names)
      if (auto s = RemoveAll(path + "/" + n); !s) return s;
  }
  // ENOENT means someone else removed the entry since the lstat, which is the wanted result.
  if (Os().unlinkat(kCwd, path.c_str(), st.dir ? kRemoveDir : 0) != 0 && errno != ENOENT)
    return Fail(OsError("remove", path, errno));
  return {};
}

Status SyncDir(const std::string& path) {
  return SyncAndClose(Os().openat(kCwd, path.empty() ? "." : path.c_str(), kOpenDirectory, 0), &OsCalls::fsync, path);
}

Status SyncFileSystem(const std::string& path) {
  return SyncAndClose(OpenAny(path.empty() ? "." : path), &OsCalls::syncfs, path);
}

// Unlike ResolvedPath, a missing part is an error here.
Result<std::string> ResolveLinks(const std::string& path) {
  std::string out;
  if (Os().realpath(path.c_str(), &out) != 0) return Fail(OsError("realpath", path, errno));
  return out;
}

}  // namespace et
