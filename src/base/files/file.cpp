/*
 * Wraps a file descriptor and the FileCalls it is used through in an owner that closes it on
 * destruction. Open and Adopt produce a file, and the other methods work on its descriptor,
 * turning a failed call into an error that names path_. ReadAt, ReadFullAt and WriteAt take their
 * own offset, while Read and Write go on from the descriptor's current position.
 */
#include "base/files/file.h"

#include <cerrno>

#include "base/files/file_open.h"
#include "base/os/file_calls.h"
#include "base/os/os_error.h"

namespace et {
OsFile& OsFile::operator=(OsFile&& o) noexcept {
  // Without this test, assigning a file to itself would close it and leave -1.
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    calls_ = o.calls_;
  }
  return *this;
}

OsFile::~OsFile() { Close(); }

void OsFile::Close() {
  if (fd_ >= 0) calls_->close(fd_);
  // Marks the file as closed, so a second Close or the destructor does not close a descriptor
  // number that may since have been reused.
  fd_ = -1;
}

// Takes over `fd`, which the caller must no longer close. Only the address of `calls` is kept, so
// it must outlive the file.
OsFile OsFile::Adopt(int fd, std::string path, FileCalls& calls) {
  OsFile f;
  f.fd_ = fd;
  f.path_ = std::move(path);
  f.calls_ = &calls;
  return f;
}

// May return fewer bytes than asked for, and 0 at the end of the file. Only an interrupted call is
// repeated.
Result<size_t> OsFile::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  for (;;) {
    std::ptrdiff_t n = calls_->pread(fd_, buf.data(), buf.size(), off);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Status OsFile::ReadFullAt(std::span<uint8_t> buf, int64_t off) const {
  size_t done = 0;
  while (done < buf.size()) {
    // Continues where the last short read stopped: for 10 bytes at offset 100, a first read of 4
    // is followed by one for 6 bytes at 104.
    auto n = ReadAt(buf.subspan(done), off + static_cast<int64_t>(done));
    if (!n) return Fail(n.error());
    // Reaching the end early is an error here, and `buf` may already be partly filled.
    if (*n == 0) return Fail(Error::New(fmt::format("read {}: unexpected end of file", path_)));
    done += *n;
  }
  return {};
}

Result<size_t> OsFile::Read(std::span<uint8_t> buf) const {
  for (;;) {
    std::ptrdiff_t n = calls_->read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(OsError("read", path_, errno));
  }
}

Status OsFile::WriteAt(std::span<const uint8_t> data, int64_t off) const {
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so buffer and offset advance together by what was
    // accepted.
    std::ptrdiff_t n = calls_->pwrite(fd_, data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status OsFile::Write(std::span<const uint8_t> data) const {
  size_t done = 0;
  while (done < data.size()) {
    std::ptrdiff_t n = calls_->write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", path_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status OsFile::Truncate(int64_t size) const {
  if (calls_->ftruncate(fd_, size) != 0) return Fail(OsError("truncate", path_, errno));
  return {};
}

Status OsFile::Sync() const {
  if (calls_->fsync(fd_) != 0) return Fail(OsError("sync", path_, errno));
  return {};
}

Result<OsFile> OsFile::Open(const std::string& path, Mode mode, FileCalls& calls) {
  // The 0644 matters only if the flags for `mode` create the file.
  int fd = calls.openat(kCwd, path.c_str(), OpenFlagsOf(mode), 0644);
  if (fd < 0) return Fail(OsError("open", path, errno));
  return Adopt(fd, path, calls);
}

Status OsFile::TryLock() const {
  if (calls_->lock(fd_) == 0) return {};
  // A lock held elsewhere gets the kind InUse, so callers can tell it from a real failure.
  if (errno == EWOULDBLOCK)
    return Fail(Error::New(fmt::format("lock {}: held by another process", path_), ErrorKind::InUse));
  return Fail(OsError("lock", path_, errno));
}

Status OsFile::SetMode(int mode) const {
  if (calls_->fchmod(fd_, static_cast<int>(mode)) != 0) return Fail(OsError("chmod", path_, errno));
  return {};
}

// The result is dropped on purpose: this call promises nothing, and errors in reaching the disk
// are reported by Sync.
void OsFile::StartWriteback(int64_t off, int64_t len) const { (void)calls_->start_writeback(fd_, off, len); }

Result<int64_t> OsFile::Size() const {
  OsStat st;
  if (calls_->fstat(fd_, &st) != 0) return Fail(OsError("stat", path_, errno));
  return st.Size;
}

}  // namespace et
