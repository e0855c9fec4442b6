// A fault-injecting file layer for tests: counts the writes, renames, syncs and folder creations
// that pass through the base layer, fails the Nth of one kind with a chosen errno, and can play
// a full disk (every write fails with ENOSPC once a byte budget is spent). It forwards to the
// system's calls and is handed to the code under test (a Folder, an Updater's options), so only
// that code meets its faults; thread-safe, as the download workers write concurrently.
#pragma once

#include <cerrno>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "base/os/file_calls.h"

namespace et {

class FaultyOs : public FileCallsWrapper {
 public:
  enum Kind { Write, Rename, Sync, Mkdir, Truncate, Unlink, kKinds };
  static constexpr const char* kNames[kKinds] = {"write", "rename", "sync", "mkdir", "truncate", "unlink"};

  FaultyOs() : FileCallsWrapper(SystemFileCalls()) {}
  FaultyOs(const FaultyOs&) = delete;
  FaultyOs& operator=(const FaultyOs&) = delete;

  // Fails the nth call (1-based) of `kind` from now on with `err`; 0 disarms.
  void FailNth(Kind kind, int n, int err = EIO) {
    for (auto& c : count_) c = 0;
    failKind_ = kind;
    failErr_ = err;
    failAt_ = n;
    fired_ = false;
  }
  // Every write fails with ENOSPC once `bytes` more have been written; negative: no limit.
  void DiskFullAfter(int64_t bytes) { room_ = bytes; }
  void Clear() {
    failAt_ = 0;
    room_ = -1;
  }
  int Count(Kind kind) const { return count_[kind]; }
  // Bytes handed to writes so far.
  int64_t Written() const { return written_; }
  bool Fired() const { return fired_; }

  std::ptrdiff_t write(int fd, const void* buf, size_t n) override {
    if (int e = fault(Write, n)) return fail(e);
    return FileCallsWrapper::write(fd, buf, n);
  }
  std::ptrdiff_t pwrite(int fd, const void* buf, size_t n, Offset off) override {
    if (int e = fault(Write, n)) return fail(e);
    return FileCallsWrapper::pwrite(fd, buf, n, off);
  }
  int renameat(int fd, const char* from, int tofd, const char* to) override {
    if (int e = fault(Rename)) return fail(e);
    return FileCallsWrapper::renameat(fd, from, tofd, to);
  }
  int fsync(int fd) override {
    if (int e = fault(Sync)) return fail(e);
    return FileCallsWrapper::fsync(fd);
  }
  int syncfs(int fd) override {
    if (int e = fault(Sync)) return fail(e);
    return FileCallsWrapper::syncfs(fd);
  }
  int mkdirat(int fd, const char* path, int mode) override {
    if (int e = fault(Mkdir)) return fail(e);
    return FileCallsWrapper::mkdirat(fd, path, mode);
  }
  int ftruncate(int fd, Offset size) override {
    if (int e = fault(Truncate)) return fail(e);
    return FileCallsWrapper::ftruncate(fd, size);
  }
  int unlinkat(int fd, const char* path, int flags) override {
    if (int e = fault(Unlink)) return fail(e);
    return FileCallsWrapper::unlinkat(fd, path, flags);
  }

 private:
  static int fail(int e) {
    errno = e;
    return -1;
  }
  // The errno to fail this call with, or 0.
  int fault(Kind kind, size_t bytes = 0) {
    int n = ++count_[kind];
    if (failAt_ > 0 && kind == failKind_ && n == failAt_) {
      fired_ = true;
      return failErr_;
    }
    written_ += static_cast<int64_t>(bytes);
    if (kind == Write && bytes > 0 && room_ >= 0) {
      if (room_.fetch_sub(static_cast<int64_t>(bytes)) < static_cast<int64_t>(bytes)) {
        room_ = 0;
        fired_ = true;
        return ENOSPC;
      }
    }
    return 0;
  }

  std::array<std::atomic<int>, kKinds> count_{};
  std::atomic<Kind> failKind_{Write};
  std::atomic<int> failErr_{EIO};
  std::atomic<int> failAt_{0};
  std::atomic<bool> fired_{false};
  std::atomic<int64_t> room_{-1};
  std::atomic<int64_t> written_{0};
};

}  // namespace et

