// Windows only: a file held open by another handle the way a running game holds its own, with
// the sharing it chooses (0: none at all), until the object goes or Release() is called. The
// handle is this process's, but the system treats it as any other program's: a sharing clash
// is the same ERROR_SHARING_VIOLATION. Lock() adds a byte-range lock on the whole file.
#pragma once

#include <windows.h>

#include <string>

#include "base/os/windows/wide.h"

namespace et {

class HeldFile {
 public:
  HeldFile(const std::string& path, DWORD share) {
    h_ = ::CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~HeldFile() { Release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool Lock() {
    OVERLAPPED ov{};
    return ::LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov);
  }
  void Release() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace et
