// A file's content mapped read-only into memory, for reading a large file (a manifest of up to
// 256 MiB) in one pass without holding its text on the heap: pages come in from the page cache
// as they are touched, and what has been read can be let go, so that what stays resident is
// about the part being read. The file must not be changed while it is mapped.
// One thread uses a MappedFile at a time; it is closed by its destructor.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/core/error.h"
#include "base/files/file.h"
#include "base/os/file_calls.h"

namespace et {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        kept_(std::exchange(o.kept_, 0)),
        calls_(o.calls_) {}
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the whole of `file` (an empty file gives an empty text), through the file calls it was
  // opened with.
  static Result<MappedFile> Map(const OsFile& file);

  std::string_view text() const { return {data_, size_}; }

  // Lets go of the resident pages wholly before `offset`; reading them again brings them back
  // from the file. Acts once enough has been passed to be worth a system call.
  void ForgetBefore(size_t offset);
  // Lets go of every resident page, as after a pass over the whole text.
  void ForgetAll();

 private:
  void forget(size_t from, size_t to);

  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t kept_ = 0;  // pages before this offset were let go since the last ForgetAll
  FileCalls* calls_ = &SystemFileCalls();
};

}  // namespace et
