/*
 * Maps a file and, as a reader moves on, hands pages back in steps of at least 8 MiB, with kept_
 * marking how far that has gone.
 */
#include "base/files/mapped_file.h"

#include <cerrno>

#include "base/os/file_calls.h"
#include "base/os/os_error.h"

namespace et {
namespace {

// Letting go of fewer pages than this at a time would cost more in system calls than it saves.
constexpr size_t kForgetStep = 8 << 20;

}  // namespace

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) calls_->munmap(const_cast<char*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    kept_ = std::exchange(o.kept_, 0);
    calls_ = o.calls_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) calls_->munmap(const_cast<char*>(data_), size_);
}

Result<MappedFile> MappedFile::Map(const OsFile& file) {
  auto size = file.Size();
  if (!size) return Fail(size.error());
  MappedFile m;
  // mmap refuses a length of zero, so an empty file stays unmapped.
  if (*size == 0) return m;
  void* p = file.calls_->mmap(file.fd_, static_cast<size_t>(*size));
  if (!p) return Fail(OsError("mmap", file.path(), errno));
  m.data_ = static_cast<const char*>(p);
  m.calls_ = file.calls_;
  m.size_ = static_cast<size_t>(*size);
  return m;
}

void MappedFile::forget(size_t from, size_t to) {
  const size_t page = FileCalls::PageSize();
  from -= from % page;
  // Rounded down, so a page the reader has only partly passed stays resident.
  to -= to % page;
  if (to > from) (void)calls_->release_pages(const_cast<char*>(data_) + from, to - from);
}

void MappedFile::ForgetBefore(size_t offset) {
  if (offset > size_) offset = size_;
  if (offset < kept_ + kForgetStep) return;
  forget(kept_, offset);
  kept_ = offset - offset % FileCalls::PageSize();
}

void MappedFile::ForgetAll() {
  // Rounds the end up to take in the last partial page: size 10000 with 4096-byte pages gives
  // 14095, which forget cuts to 12288.
  forget(0, size_ + FileCalls::PageSize() - 1);
  kept_ = 0;
}

}  // namespace et
