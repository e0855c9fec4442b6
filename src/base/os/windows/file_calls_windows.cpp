// The Windows side of the file-call seam. Files and folders are opened with NtCreateFile relative
// to an open folder's handle, so that no path is walked by name; a reparse point (a link, a
// junction) is opened as itself wherever kNoFollow asks, and refused. Everything is opened with
// full sharing, so that what this process holds open never stops another from reading,
// replacing or removing it: the rule on Linux. The system's errors become errno values
// (win_error.h).
#include "base/os/system_file_calls.h"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/os/windows/wide.h"
#include "base/os/windows/win_error.h"

// Native calls that the toolchain's headers leave out.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING, BOOLEAN);
extern "C" NTSTATUS NTAPI NtFlushBuffersFile(HANDLE, PIO_STATUS_BLOCK);

namespace et {

const bool kFilesHavePermissionBits = false;

namespace {

// Information classes that the toolchain's headers leave out.
constexpr FILE_INFORMATION_CLASS kFileDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(1);
constexpr FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr FILE_INFORMATION_CLASS kFileLinkInformation = static_cast<FILE_INFORMATION_CLASS>(11);
constexpr FILE_INFORMATION_CLASS kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr FILE_INFORMATION_CLASS kFileEndOfFileInformation = static_cast<FILE_INFORMATION_CLASS>(20);
constexpr FILE_INFORMATION_CLASS kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr FILE_INFORMATION_CLASS kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
// Flags of the two: replace, with the name gone at once even while others hold the file open.
constexpr ULONG kRenameReplaceIfExists = 0x1, kRenamePosixSemantics = 0x2, kRenameIgnoreReadOnly = 0x40;
constexpr ULONG kDispositionDelete = 0x1, kDispositionPosixSemantics = 0x2, kDispositionIgnoreReadOnly = 0x10;
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION; the Ex forms put ULONG flags in place of the
// BOOLEAN.
struct RenameInformation {
  ULONG Flags;
  HANDLE RootDirectory;
  ULONG FileNameLength;
  WCHAR FileName[1];
};

struct FileFsFullSizeInformation {
  LARGE_INTEGER TotalAllocationUnits, CallerAvailableAllocationUnits, ActualAvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit, BytesPerSector;
};
constexpr FS_INFORMATION_CLASS kFileFsFullSizeInformation = static_cast<FS_INFORMATION_CLASS>(7);

struct DirectoryInformation {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime, EndOfFile, AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;
  WCHAR FileName[1];
};


HANDLE H(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }
int Fd(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

int FailWin(DWORD err) {
  errno = ErrnoOfWindowsError(err);
  return -1;
}
int FailWin() { return FailWin(::GetLastError()); }
int FailNt(NTSTATUS st) {
  if (st == kStatusFileIsADirectory) errno = EISDIR;
  else if (st == kStatusNotADirectory) errno = ENOTDIR;
  else errno = ErrnoOfWindowsError(::RtlNtStatusToDosError(st));
  return -1;
}
int FailErrno(int e) {
  errno = e;
  return -1;
}

// The name `path` takes relative to `dirfd` (one or several names, "\"-separated), or the whole
// native path for kCwd.
std::wstring NameFor(int dirfd, std::string_view path) {
  if (dirfd == kCwd) return NtPath(path);
  std::wstring w = WidenUtf8(path);
  std::replace(w.begin(), w.end(), L'/', L'\\');
  return w;
}

struct NtOpen {
  ACCESS_MASK Access = 0;
  ULONG Disposition = FILE_OPEN;
  ULONG Options = 0;
  ULONG Attributes = FILE_ATTRIBUTE_NORMAL;
};

// NtCreateFile relative to `dirfd`. Everything is shared, so that what this process holds open
// never stops another from reading, replacing or removing it: the rule on Linux.
NTSTATUS OpenNt(int dirfd, std::string_view path, const NtOpen& o, HANDLE* out) {
  std::wstring name = NameFor(dirfd, path);
  if (name.size() * sizeof(wchar_t) > 0xFFF0) return static_cast<NTSTATUS>(0xC0000106);  // name too long
  UNICODE_STRING us;
  us.Buffer = name.data();
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dirfd == kCwd ? nullptr : H(dirfd), nullptr);
  IO_STATUS_BLOCK io;
  *out = nullptr;
  return ::NtCreateFile(out, o.Access | SYNCHRONIZE, &oa, &io, nullptr, o.Attributes,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, o.Disposition,
                        o.Options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// A 64-bit offset in an OVERLAPPED, for positioned reads and writes.
OVERLAPPED At(int64_t off) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  return ov;
}

constexpr DWORD kMaxIo = 1u << 30;

int64_t UnixNanos(FILETIME ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) * 100;
}

// Renames or links (`cls`) the entry open as `h` to `to` relative to `todir`.
NTSTATUS SetName(HANDLE h, int todir, std::string_view to, ULONG flags, FILE_INFORMATION_CLASS cls) {
  std::wstring name = NameFor(todir, to);
  std::vector<char> buf(sizeof(RenameInformation) + name.size() * sizeof(wchar_t));
  auto* ri = reinterpret_cast<RenameInformation*>(buf.data());
  ri->Flags = flags;
  ri->RootDirectory = todir == kCwd ? nullptr : H(todir);
  ri->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(ri->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io;
  return ::NtSetInformationFile(h, &io, ri, static_cast<ULONG>(buf.size()), cls);
}

// The answers of a system or file system that does not know an information class or flag.
bool Unsupported(NTSTATUS st) {
  switch (static_cast<uint32_t>(st)) {
    case 0xC0000003:  // STATUS_INVALID_INFO_CLASS
    case 0xC000000D:  // STATUS_INVALID_PARAMETER
    case 0xC0000002:  // STATUS_NOT_IMPLEMENTED
    case 0xC00000BB:  // STATUS_NOT_SUPPORTED
      return true;
    default: return false;
  }
}

// Whether another program holds the entry at `path` open without letting it be deleted: the
// reason Windows refuses to replace or remove it (a running game, a file a player has open).
bool HeldByAnother(int dirfd, std::string_view path) {
  HANDLE h;
  NTSTATUS st = OpenNt(dirfd, path, {DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT}, &h);
  if (NT_SUCCESS(st)) {
    ::CloseHandle(h);
    return false;
  }
  return ::RtlNtStatusToDosError(st) == ERROR_SHARING_VIOLATION;
}

// Runs a replace again while the file to replace is held for a moment: the classic rename
// (systems before Windows 10 1809, file systems other than NTFS, Wine) fails while any handle is
// open on the target, as another writer's is just after its own replace, or a virus scanner's
// on a file just written. `attempt` returns the Windows error, 0 once done. About 0.5 s in all,
// so a file a running program keeps open is still reported soon.
template <class Attempt>
DWORD ReplaceRetryingWhileHeld(Attempt attempt) {
  DWORD err = attempt();
  for (DWORD wait = 1; (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) && wait <= 256; wait *= 2) {
    ::Sleep(wait);
    err = attempt();
  }
  return err;
}

}  // namespace

int SystemCalls::openat(int dirfd, const char* path, int flags, int) {
  NtOpen o;
  switch (flags & kOpenAccessMask) {
    case kOpenRead: o.Access = GENERIC_READ; break;
    case kOpenWrite: o.Access = GENERIC_WRITE; break;
    default: o.Access = GENERIC_READ | GENERIC_WRITE; break;
  }
  // Append alone: the system puts every write at the end, whatever other writers do.
  if (flags & kOpenAppend) o.Access = (o.Access & GENERIC_READ) | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
  o.Access |= FILE_READ_ATTRIBUTES;
  if (flags & kOpenDirectory) {
    o.Access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    o.Options |= FILE_DIRECTORY_FILE;
  } else {
    o.Options |= FILE_NON_DIRECTORY_FILE;
  }
  if (flags & kOpenCreate) {
    if (flags & kOpenExclusive) o.Disposition = FILE_CREATE;
    else o.Disposition = (flags & kOpenTruncate) ? FILE_OVERWRITE_IF : FILE_OPEN_IF;
  } else if (flags & kOpenTruncate) {
    o.Disposition = FILE_OVERWRITE;
  }
  // FILE_CREATE never opens what is there, a link included; only an existing entry can be one.
  if ((flags & kOpenCreate) && (flags & kOpenExclusive)) {
    o.Options |= FILE_OPEN_REPARSE_POINT;
    flags &= ~kNoFollow;
  }
  if (flags & kNoFollow) o.Options |= FILE_OPEN_REPARSE_POINT;
  HANDLE h;
  NTSTATUS st = OpenNt(dirfd, path, o, &h);
  if (!NT_SUCCESS(st)) return FailNt(st);
  // With kNoFollow a reparse point at the last name was opened as itself: refused, as O_NOFOLLOW
  // does on Linux (ELOOP, or ENOTDIR where a folder was wanted).
  OsStat info;
  if ((flags & kNoFollow) && fstat(Fd(h), &info) == 0 && info.Link) {
    ::CloseHandle(h);
    return FailErrno((flags & kOpenDirectory) ? ENOTDIR : ELOOP);
  }
  return Fd(h);
}

int SystemCalls::close(int fd) { return ::CloseHandle(H(fd)) ? 0 : FailWin(); }

std::ptrdiff_t SystemCalls::read(int fd, void* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(H(fd), buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &got, nullptr)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
    return FailWin(err);
  }
  return got;
}

std::ptrdiff_t SystemCalls::pread(int fd, void* buf, size_t n, Offset off) {
  OVERLAPPED ov = At(off);
  DWORD got = 0;
  if (!::ReadFile(H(fd), buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &got, &ov)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return 0;
    return FailWin(err);
  }
  return got;
}

std::ptrdiff_t SystemCalls::write(int fd, const void* buf, size_t n) {
  DWORD put = 0;
  if (!::WriteFile(H(fd), buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &put, nullptr)) return FailWin();
  return put;
}

std::ptrdiff_t SystemCalls::pwrite(int fd, const void* buf, size_t n, Offset off) {
  OVERLAPPED ov = At(off);
  DWORD put = 0;
  if (!::WriteFile(H(fd), buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &put, &ov)) return FailWin();
  return put;
}

int SystemCalls::ftruncate(int fd, Offset size) {
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  IO_STATUS_BLOCK io;
  NTSTATUS st = ::NtSetInformationFile(H(fd), &io, &eof, sizeof eof, kFileEndOfFileInformation);
  return NT_SUCCESS(st) ? 0 : FailNt(st);
}

// A program is what the system's rules make executable, not a bit of the file.
int SystemCalls::fchmod(int, int) { return 0; }
int SystemCalls::fchmodat(int, const char*, int) { return 0; }

// The system writes back on its own; there is nothing to start early.
int SystemCalls::start_writeback(int, Offset, Offset) { return 0; }

int SystemCalls::fsync(int fd) {
  IO_STATUS_BLOCK io;
  NTSTATUS st = ::NtFlushBuffersFile(H(fd), &io);
  if (NT_SUCCESS(st)) return 0;
  // A folder opened for walking cannot be flushed; the same folder opened for writing can.
  HANDLE w;
  if (!NT_SUCCESS(OpenNt(fd, "", {GENERIC_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE}, &w))) return FailNt(st);
  st = ::NtFlushBuffersFile(w, &io);
  ::CloseHandle(w);
  return NT_SUCCESS(st) ? 0 : FailNt(st);
}

int SystemCalls::syncfs(int fd) {
  // Only an administrator may open the volume; anyone else flushes `fd` alone.
  wchar_t path[MAX_PATH + 64];
  DWORD n = ::GetFinalPathNameByHandleW(H(fd), path, MAX_PATH + 64, VOLUME_NAME_GUID);
  // "\\?\Volume{...}\": the volume itself is the name without the last "\".
  std::wstring_view p(path, n < MAX_PATH + 64 ? n : 0);
  if (size_t k = p.find(L'\\', 4); k != std::wstring_view::npos && p.starts_with(L"\\\\?\\Volume")) {
    std::wstring volume(p.substr(0, k));
    HANDLE v = ::CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    if (v != INVALID_HANDLE_VALUE) {
      BOOL ok = ::FlushFileBuffers(v);
      ::CloseHandle(v);
      if (ok) return 0;
    }
  }
  return fsync(fd);
}

int SystemCalls::fstat(int fd, OsStat* st) {
  // A pipe, a console or another device: neither a file nor a folder.
  if (::GetFileType(H(fd)) != FILE_TYPE_DISK) {
    *st = OsStat{};
    return 0;
  }
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(H(fd), FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(H(fd), FileStandardInfo, &standard, sizeof standard))
    return FailWin();
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
  ft.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32);
  *st = OsStat{};
  st->Size = standard.Directory ? 0 : standard.EndOfFile.QuadPart;
  st->Allocated = standard.AllocationSize.QuadPart;
  st->MtimeNs = UnixNanos(ft);
  st->Dir = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st->Link = (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  st->Regular = !st->Dir && !st->Link;
  // No permission bits: what a file and a folder show on Linux.
  st->Mode = st->Dir ? 0755 : 0644;
  return 0;
}

int SystemCalls::fstatvfs(int fd, OsSpace* st) {
  // What this user may still write (quotas included), and the volume's cluster as the unit a
  // file's size is rounded up to.
  FileFsFullSizeInformation full{};
  IO_STATUS_BLOCK io;
  NTSTATUS s = ::NtQueryVolumeInformationFile(H(fd), &io, &full, sizeof full, kFileFsFullSizeInformation);
  if (!NT_SUCCESS(s)) return FailNt(s);
  const int64_t unit = static_cast<int64_t>(full.SectorsPerAllocationUnit) * full.BytesPerSector;
  st->Available = full.CallerAvailableAllocationUnits.QuadPart * unit;
  st->Block = unit;
  return 0;
}

int SystemCalls::fstatat(int dirfd, const char* path, OsStat* st, int flags) {
  NtOpen o{FILE_READ_ATTRIBUTES, FILE_OPEN, (flags & kNoFollow) ? ULONG{FILE_OPEN_REPARSE_POINT} : 0};
  HANDLE h;
  NTSTATUS s = OpenNt(dirfd, path, o, &h);
  if (!NT_SUCCESS(s)) return FailNt(s);
  int rc = fstat(Fd(h), st);
  int err = errno;
  ::CloseHandle(h);
  errno = err;
  return rc;
}

int SystemCalls::mkdirat(int dirfd, const char* path, int) {
  HANDLE h;
  NTSTATUS st = OpenNt(dirfd, path, {FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT}, &h);
  if (!NT_SUCCESS(st)) return FailNt(st);
  ::CloseHandle(h);
  return 0;
}

int SystemCalls::renameat(int fromdir, const char* from, int todir, const char* to) {
  if (fromdir == kCwd && todir == kCwd) {
    // The path form: MoveFileEx, its rename flushed before it returns.
    DWORD err = ReplaceRetryingWhileHeld([&]() -> DWORD {
      if (::MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
      return ::GetLastError();
    });
    if (err == 0) return 0;
    if (err == ERROR_ACCESS_DENIED && HeldByAnother(kCwd, to)) return FailErrno(EBUSY);
    return FailWin(err);
  }
  HANDLE h;
  NTSTATUS st = OpenNt(fromdir, from, {DELETE, FILE_OPEN, FILE_OPEN_REPARSE_POINT}, &h);
  if (!NT_SUCCESS(st)) return FailNt(st);
  // POSIX semantics replace a file that others hold open with sharing, as rename(2) does;
  // systems before Windows 10 1809, and file systems other than NTFS, only know the classic form.
  bool posix = true;
  DWORD err = ReplaceRetryingWhileHeld([&]() -> DWORD {
    if (posix) {
      st = SetName(h, todir, to, kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly,
                   kFileRenameInformationEx);
      posix = NT_SUCCESS(st) || !Unsupported(st);
    }
    if (!posix) st = SetName(h, todir, to, TRUE, kFileRenameInformation);
    return NT_SUCCESS(st) ? 0 : ::RtlNtStatusToDosError(st);
  });
  ::CloseHandle(h);
  if (err == 0) return 0;
  // Windows answers "access denied" when the file to replace is open elsewhere.
  if (err == ERROR_ACCESS_DENIED && HeldByAnother(todir, to)) return FailErrno(EBUSY);
  return FailNt(st);
}

int SystemCalls::linkat(int fromdir, const char* from, int todir, const char* to, int) {
  HANDLE h;
  NTSTATUS st = OpenNt(fromdir, from, {FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE}, &h);
  if (!NT_SUCCESS(st)) return FailNt(st);
  st = SetName(h, todir, to, FALSE, kFileLinkInformation);
  ::CloseHandle(h);
  return NT_SUCCESS(st) ? 0 : FailNt(st);
}

int SystemCalls::unlinkat(int dirfd, const char* path, int flags) {
  HANDLE h;
  ULONG kind = (flags & kRemoveDir) ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
  // A link is removed as itself, whatever it points to.
  NTSTATUS st = OpenNt(dirfd, path, {DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_OPEN_REPARSE_POINT}, &h);
  if (!NT_SUCCESS(st)) {
    if (::RtlNtStatusToDosError(st) == ERROR_SHARING_VIOLATION) return FailErrno(EBUSY);
    return FailNt(st);
  }
  OsStat info;
  if (fstat(Fd(h), &info) == 0 && !info.Link) {
    bool dir = info.Dir;
    if (dir && kind == FILE_NON_DIRECTORY_FILE) {
      ::CloseHandle(h);
      return FailErrno(EISDIR);
    }
    if (!dir && kind == FILE_DIRECTORY_FILE) {
      ::CloseHandle(h);
      return FailErrno(ENOTDIR);
    }
  }
  // The name goes at once, even while others hold the file open with sharing (as unlink(2));
  // where that is not known, when the last handle closes.
  IO_STATUS_BLOCK io;
  ULONG posix = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  st = ::NtSetInformationFile(h, &io, &posix, sizeof posix, kFileDispositionInformationEx);
  if (!NT_SUCCESS(st) && Unsupported(st)) {
    FILE_DISPOSITION_INFO del{TRUE};
    st = ::NtSetInformationFile(h, &io, &del, sizeof del, kFileDispositionInformation);
  }
  ::CloseHandle(h);
  return NT_SUCCESS(st) ? 0 : FailNt(st);
}

int SystemCalls::lock(int fd) {
  OVERLAPPED ov{};
  if (::LockFileEx(H(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) return 0;
  DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return FailErrno(EWOULDBLOCK);
  return FailWin(err);
}

int SystemCalls::listdir(int fd, std::vector<std::string>* names) {
  alignas(8) char buf[16384];
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    NTSTATUS st = NtQueryDirectoryFile(H(fd), nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                       kFileDirectoryInformation, FALSE, nullptr, first);
    if (st == kStatusNoMoreFiles) return 0;
    if (!NT_SUCCESS(st)) return FailNt(st);
    for (size_t off = 0;;) {
      auto* e = reinterpret_cast<const DirectoryInformation*>(buf + off);
      std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") names->push_back(NarrowUtf16(n));
      if (e->NextEntryOffset == 0) break;
      off += e->NextEntryOffset;
    }
  }
}

int SystemCalls::release_pages(void* addr, size_t n) {
  // Unlocking pages that are not locked takes them out of the working set; they stay the file's,
  // so nothing is lost.
  return ::VirtualUnlock(addr, n) ? 0 : FailWin();
}

size_t FileCalls::PageSize() {
  static const size_t page = [] {
    SYSTEM_INFO si;
    ::GetSystemInfo(&si);
    return static_cast<size_t>(si.dwPageSize);
  }();
  return page;
}

void* SystemCalls::mmap(int fd, size_t n) {
  HANDLE m = ::CreateFileMappingW(H(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!m) {
    FailWin();
    return nullptr;
  }
  void* p = ::MapViewOfFile(m, FILE_MAP_READ, 0, 0, n);
  DWORD err = ::GetLastError();
  // The view keeps the mapping alive.
  ::CloseHandle(m);
  if (!p) FailWin(err);
  return p;
}

int SystemCalls::munmap(void* addr, size_t) { return ::UnmapViewOfFile(addr) ? 0 : FailWin(); }

int SystemCalls::realpath(const char* path, std::string* resolved) {
  int fd = openat(kCwd, path, kOpenRead, 0);
  if (fd < 0) {
    // A folder: opened for walking.
    fd = openat(kCwd, path, kOpenDirectory, 0);
    if (fd < 0) return -1;
  }
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(H(fd), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(H(fd), out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  DWORD err = ::GetLastError();
  ::CloseHandle(H(fd));
  if (n == 0 || n >= out.size()) return FailWin(err);
  out.resize(n);
  if (out.starts_with(L"\\\\?\\UNC\\")) out = L"\\\\" + out.substr(8);
  else if (out.starts_with(L"\\\\?\\")) out = out.substr(4);
  std::replace(out.begin(), out.end(), L'\\', L'/');
  *resolved = NarrowUtf16(out);
  return 0;
}

}  // namespace et
