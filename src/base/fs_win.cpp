#include "base/fs.h"

#include <cerrno>
#include <cstdlib>

#include "base/fs_root.h"
#include "base/os_calls.h"
#include "base/os_error.h"
#include "base/working_dir.h"

namespace et {
namespace {

OsCalls& Os() { return OsCalls::Current(); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Opens `path` as a file or, failing that because it is one, as a folder.
int OpenAny(const std::string& path, int flags) {
  int fd = Os().openat(kCwd, path.c_str(), kOpenRead | flags, 0);
  if (fd < 0 && (errno == EISDIR || errno == EACCES)) fd = Os().openat(kCwd, path.c_str(), kOpenDirectory | flags, 0);
  return fd;
}

Result<FileInfo> StatPath(const std::string& path, int flags, bool* link) {
  OsStat st;
  if (Os().fstatat(kCwd, path.c_str(), &st, flags) != 0) return Fail(OsError(flags ? "lstat" : "stat", path, errno));
  if (link) *link = st.reparse();
  return InfoOf(st);
}

}  // namespace

PathRoot RootOf(std::string_view p) {
  if (p.size() >= 2 && IsDriveLetter(p[0]) && p[1] == ':') {
    if (p.size() >= 3 && IsSeparator(p[2])) return {std::string(p.substr(0, 2)) + "/", 3};
    return {std::string(p.substr(0, 2)), 2};
  }
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    // "//server/share/": both names belong to the root.
    size_t end = 2;
    for (int names = 0; names < 2 && end < p.size(); ++names) {
      while (end < p.size() && !IsSeparator(p[end])) ++end;
      if (end < p.size()) ++end;
    }
    std::string text(p.substr(0, end));
    for (char& c : text)
      if (c == '\\') c = '/';
    if (text.back() != '/') text += '/';
    return {text, end};
  }
  if (!p.empty() && IsSeparator(p[0])) return {"/", 1};
  return {};
}

std::string_view PathSeparators() { return "/\\"; }

FileInfo InfoOf(const OsStat& st) {
  FileInfo fi;
  fi.size = st.size;
  fi.mtime_ns = st.mtime_ns;
  fi.dir = st.dir();
  fi.regular = !st.dir() && !st.reparse() && !st.device;
  // Windows has no permission bits; these are what a file and a folder show on Linux.
  fi.mode = fi.dir ? 0755 : 0644;
  return fi;
}

Result<OsFile> OsFile::Open(const std::string& path, Mode mode) {
  int flags = kOpenRead;
  switch (mode) {
    case Mode::Read: flags = kOpenRead; break;
    case Mode::ReadWriteCreate: flags = kOpenReadWrite | kOpenCreate; break;
    case Mode::WriteCreateTruncate: flags = kOpenWrite | kOpenCreate | kOpenTruncate; break;
    case Mode::AppendCreate: flags = kOpenWrite | kOpenCreate | kOpenAppend; break;
  }
  int fd = Os().openat(kCwd, path.c_str(), flags, 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return Adopt(fd, path);
}

Status OsFile::TryLock() const {
  if (Os().lock(fd_) == 0) return {};
  if (errno == EWOULDBLOCK)
    return Fail(Error::New(fmt::format("lock {}: held by another process", path_), ErrorKind::InUse));
  return Fail(OsError("lock", path_, errno));
}

// A program is what the system's rules make executable, not a bit of the file.
Status OsFile::SetMode(int) const { return {}; }

// The system writes back on its own; there is nothing to start early.
void OsFile::StartWriteback(int64_t, int64_t) const {}

Result<int64_t> OsFile::Size() const {
  OsStat st;
  if (Os().fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
  return st.size;
}

Result<FileInfo> Stat(const std::string& path) { return StatPath(path, 0, nullptr); }

Result<FileInfo> Lstat(const std::string& path, bool* symlink) { return StatPath(path, kNoFollow, symlink); }

Result<std::string> ResolvedPath(const std::string& path) {
  std::string whole = MakeAbsolute(path);
  // The longest leading part that exists is resolved by the system; the rest, not made yet,
  // is appended and cleaned as text.
  const size_t rootLen = RootOf(whole).length;
  for (size_t end = whole.size();;) {
    std::string head = whole.substr(0, end);
    if (char* resolved = Os().realpath(head.c_str())) {
      std::string out = resolved;
      std::free(resolved);
      return CleanPath(out + "/" + whole.substr(end));
    }
    if (errno != ENOENT && errno != ENOTDIR) return Fail(OsError("realpath", head, errno));
    size_t k = end > rootLen ? whole.find_last_of("/\\", end - 1) : std::string::npos;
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
  if (Os().fstatat(kCwd, path.c_str(), &st, 0) == 0) {
    if (st.dir()) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // The parent is taken textually, not cleaned: "a/x/../y" needs "a/x" to exist.
  const size_t rootLen = RootOf(path).length;
  size_t i = path.size();
  while (i > rootLen && IsSeparator(path[i - 1])) --i;
  size_t j = i;
  while (j > rootLen && !IsSeparator(path[j - 1])) --j;
  if (j > rootLen && j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1)); !s) return s;
  }
  if (Os().mkdirat(kCwd, path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to) {
  if (Os().renameat(kCwd, from.c_str(), kCwd, to.c_str()) != 0) return Fail(OsError("rename", from + " " + to, errno));
  return {};
}

// Windows has no permission bits: every file the user owns is readable, writable and, when it
// is a program, executable.
Status SetMode(const std::string&, int) { return {}; }

Status Remove(const std::string& path) {
  if (Os().unlinkat(kCwd, path.c_str(), 0) == 0) return {};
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
  // A junction goes as itself; what it points to is not touched.
  if (st.dir() && !st.reparse()) {
    auto names = ListDir(path);
    if (!names) return Fail(names.error());
    for (const auto& n : *names)
      if (auto s = RemoveAll(path + "/" + n); !s) return s;
  }
  if (Os().unlinkat(kCwd, path.c_str(), st.dir() ? kRemoveDir : 0) != 0 && errno != ENOENT)
    return Fail(OsError("remove", path, errno));
  return {};
}

namespace {

Status SyncOpened(const std::string& path, int (OsCalls::*sync)(int)) {
  int fd = OpenAny(path.empty() ? "." : path, 0);
  if (fd < 0) return Fail(OsError("open", path, errno));
  int rc = (Os().*sync)(fd);
  int err = errno;
  Os().close(fd);
  if (rc != 0) return Fail(OsError("sync", path, err));
  return {};
}

}  // namespace

Status SyncDir(const std::string& path) { return SyncOpened(path, &OsCalls::fsync); }

Status SyncFileSystem(const std::string& path) { return SyncOpened(path, &OsCalls::syncfs); }

Result<std::string> ResolveLinks(const std::string& path) {
  char* resolved = Os().realpath(path.c_str());
  if (resolved == nullptr) return Fail(OsError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace et
