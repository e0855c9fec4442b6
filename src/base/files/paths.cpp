/*
 * Does file work by plain path, relative to the working folder, mostly through single calls into
 * the file-call seam. Unlike Folder, these functions let the system follow links in the folders on
 * the way. ListDir and WriteFileAtomic open a Folder on the path and leave the work to it, so the
 * temporary-file steps exist once; Folder in turn gets its temporary names from TemporaryNameFor.
 * The recursive calls, MkdirAll and RemoveAll, look each path up afresh at every level.
 */
#include "base/files/paths.h"

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/files/file_open.h"
#include "base/files/folder.h"
#include "base/os/path_root.h"
#include "base/os/file_calls.h"
#include "base/os/os_error.h"
#include "base/os/system.h"
#include "base/os/working_dir.h"

namespace et {
namespace {

bool IsSeparator(char c) { return PathSeparators().find(c) != std::string_view::npos; }

// Opens `path` to flush it: as a file or, where the system opens a folder only as one, as a
// folder. A failure is the first open's.
int OpenAny(FileCalls& calls, const std::string& path) {
  int fd = calls.openat(kCwd, path.c_str(), kOpenRead, 0);
  if (fd >= 0 || (errno != EISDIR && errno != EACCES)) return fd;
  int err = errno;
  fd = calls.openat(kCwd, path.c_str(), kOpenDirectory, 0);
  if (fd < 0) errno = err;
  return fd;
}

Result<FileInfo> StatPath(FileCalls& calls, const std::string& path, int flags, bool* link) {
  OsStat st;
  // flags is 0 or kNoFollow and so also picks the name used in the error. link is set only on
  // success.
  if (calls.fstatat(kCwd, path.c_str(), &st, flags) != 0) return Fail(OsError(flags ? "lstat" : "stat", path, errno));
  if (link) *link = st.Link;
  return InfoOf(st);
}

}  // namespace

Result<FileInfo> Stat(const std::string& path, FileCalls& calls) { return StatPath(calls, path, 0, nullptr); }

Result<FileInfo> Lstat(const std::string& path, bool* symlink, FileCalls& calls) { return StatPath(calls, path, kNoFollow, symlink); }

Result<std::string> ResolvedPath(const std::string& path, FileCalls& calls) {
  std::string whole = MakeAbsolute(path);
  const size_t rootLen = RootOf(whole).Length;
  if (rootLen == 0) {
    // Relative still: the working folder cannot be had.
    std::error_code ec;
    (void)std::filesystem::current_path(ec);
    // current_path was called only to fill ec with the reason.
    return Fail(Errorf("{} : {}", path, ec.message()));
  }
  // The longest leading part that exists is resolved by the system; the rest, not made yet,
  // is appended and cleaned as text.
  for (size_t end = whole.size();;) {
    std::string head = whole.substr(0, end);
    std::string resolved;
    if (calls.realpath(head.c_str(), &resolved) == 0) return CleanPath(resolved + "/" + whole.substr(end));
    if (errno != ENOENT && errno != ENOTDIR) return Fail(OsError("realpath", head, errno));
    // Searching from end - 1 skips the separator that the last round stopped at, so every round
    // gets shorter.
    size_t k = end > rootLen ? whole.find_last_of(PathSeparators(), end - 1) : std::string::npos;
    if (k == std::string::npos || k < rootLen) {
      // Even the root did not resolve, and nothing shorter is left to try.
      if (end <= rootLen) return Fail(OsError("realpath", whole, errno));
      // The separator found belongs to the root, or there is none, so the root alone is tried
      // next.
      k = rootLen;
    }
    end = k;
  }
}

Status MkdirAll(const std::string& path, FileCalls& calls) {
  if (path.empty()) return {};
  OsStat st;
  if (calls.fstatat(kCwd, path.c_str(), &st, 0) == 0) {
    // This lookup follows links, so a link to a folder is good enough here, unlike in
    // Folder::MkdirAll.
    if (st.Dir) return {};
    return Fail(OsError("mkdir", path, ENOTDIR));
  }
  // The parent is taken textually, not cleaned: "a/x/../y" needs "a/x" to exist.
  const size_t rootLen = RootOf(path).Length;
  // i drops trailing separators and j then drops the last name: for "a/b//" with no root, i stops
  // at 3 and j at 2, so the parent is "a".
  size_t i = path.size();
  while (i > rootLen && IsSeparator(path[i - 1])) --i;
  size_t j = i;
  while (j > rootLen && !IsSeparator(path[j - 1])) --j;
  if (j > rootLen && j > 1) {
    if (auto s = MkdirAll(path.substr(0, j - 1), calls); !s) return s;
  }
  // EEXIST is accepted because another process may have made the folder since the check above.
  if (calls.mkdirat(kCwd, path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", path, errno));
  return {};
}

Status Rename(const std::string& from, const std::string& to, FileCalls& calls) {
  if (calls.renameat(kCwd, from.c_str(), kCwd, to.c_str()) != 0) return Fail(OsError("rename", from + " " + to, errno));
  return {};
}

Status SetMode(const std::string& path, int mode, FileCalls& calls) {
  if (calls.fchmodat(kCwd, path.c_str(), static_cast<int>(mode)) != 0) return Fail(OsError("chmod", path, errno));
  return {};
}

Status Remove(const std::string& path, FileCalls& calls) {
  if (calls.unlinkat(kCwd, path.c_str(), 0) == 0) return {};
  // EISDIR means the entry is a folder, which needs kRemoveDir and must be empty to go.
  if (errno == EISDIR && calls.unlinkat(kCwd, path.c_str(), kRemoveDir) == 0) return {};
  return Fail(OsError("remove", path, errno));
}

Status RemoveAll(const std::string& path, FileCalls& calls) {
  OsStat st;
  if (calls.fstatat(kCwd, path.c_str(), &st, kNoFollow) != 0) {
    // Only a path that is not there counts as removed.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(OsError("lstat", path, errno));
  }
  // A link goes as itself (a junction, a folder to Windows, as one); what it points to is not
  // touched.
  if (st.Dir && !st.Link) {
    // The names are read in full, and the descriptor used for listing is closed, before the first
    // entry is removed.
    auto names = ListDir(path, calls);
    if (!names) return Fail(names.error());
    for (const auto& n : *names)
      if (auto s = RemoveAll(path + "/" + n, calls); !s) return s;
  }
  if (calls.unlinkat(kCwd, path.c_str(), st.Dir ? kRemoveDir : 0) != 0 && errno != ENOENT)
    return Fail(OsError("remove", path, errno));
  return {};
}

Status SyncDir(const std::string& path, FileCalls& calls) {
  // An empty path stands for the working folder.
  return SyncAndClose(calls, calls.openat(kCwd, path.empty() ? "." : path.c_str(), kOpenDirectory, 0), &FileCalls::fsync, path);
}

Status SyncFileSystem(const std::string& path, FileCalls& calls) {
  return SyncAndClose(calls, OpenAny(calls, path.empty() ? "." : path), &FileCalls::syncfs, path);
}

Result<std::vector<uint8_t>> ReadFile(const std::string& path, FileCalls& calls) {
  auto f = OsFile::Open(path, OsFile::Mode::Read, calls);
  if (!f) return Fail(f.error());
  std::vector<uint8_t> out;
  // The size only saves reallocations. If it is unknown or zero, the loop below still reads to the
  // end of the file.
  if (auto size = f->Size(); size && *size > 0) out.reserve(static_cast<size_t>(*size));
  uint8_t buf[65536];
  for (;;) {
    auto n = f->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

Result<std::string> ReadFileText(const std::string& path, FileCalls& calls) {
  auto bytes = ReadFile(path, calls);
  if (!bytes) return Fail(bytes.error());
  // Copies the bytes, so the content is briefly held twice.
  return std::string(bytes->begin(), bytes->end());
}

std::string TemporaryNameFor(const std::string& path) {
  // The token tells processes apart and the counter tells calls within one apart, so two writers
  // of the same path get different names. Folder::WriteAtomic relies on the name starting with
  // path unchanged.
  static const uint64_t process_token = RandomU64();
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.tmp-{:016x}-{}", path, process_token, counter.fetch_add(1));
}

Status WriteFileAtomic(const std::string& path, std::span<const uint8_t> data, AtomicWriteOptions options, FileCalls& calls) {
  std::string dir = DirName(path);
  if (auto s = MkdirAll(dir, calls); !s) return s;
  // Links in dir are followed, but the last name is left to Folder: a link standing there is
  // replaced by the rename, not written through.
  auto folder = Folder::Open(dir, calls);
  if (!folder) return Fail(folder.error());
  return folder->WriteAtomic(BaseName(path), data, options);
}

Result<std::vector<std::string>> ListDir(const std::string& path, FileCalls& calls) {
  auto folder = Folder::Open(path, calls);
  if (!folder) return Fail(folder.error());
  // The empty name makes List read the folder just opened.
  return folder->List("");
}

}  // namespace et
