#include "base/os/spawn.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/os/command_line.h"
#include "base/os/os_error.h"
#include "base/os/windows/wide.h"
#include "base/os/windows/win_error.h"

namespace et {
namespace {

Error SpawnError(const std::string& program, DWORD err) {
  return OsError("fork/exec", program, ErrnoOfWindowsError(err));
}

// Handles given to the child, inheritable copies closed when this goes.
class ChildStreams {
 public:
  ~ChildStreams() {
    for (HANDLE h : owned_) ::CloseHandle(h);
  }
  bool OpenNull() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
      if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
      if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
      return false;
    }
    owned_ = {in, out};
    std_ = {in, out, out};
    return true;
  }
  // Inheritable copies of this process's own standard handles, where it has them.
  void Inherit() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE h = ::GetStdHandle(which), dup = nullptr;
      if (h && h != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        owned_.push_back(dup);
        std_.push_back(dup);
      } else {
        std_.push_back(nullptr);
      }
    }
  }
  HANDLE at(size_t i) const { return std_[i]; }
  // The handles the child inherits, each once: nothing else of this process.
  std::vector<HANDLE> list() const {
    std::vector<HANDLE> l;
    for (HANDLE h : std_)
      if (h && std::find(l.begin(), l.end(), h) == l.end()) l.push_back(h);
    return l;
  }

 private:
  std::vector<HANDLE> owned_, std_;
};

// A start-up record naming the only handles the child may inherit.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    inited_ = true;
    ok_ = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      handles_.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  ~HandleList() {
    if (inited_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }
  bool empty() const { return handles_.empty(); }
  bool ok() const { return ok_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  bool inited_ = false;
  bool ok_ = false;
};

}  // namespace

Status Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  ChildStreams streams;
  if (options.NullStreams) {
    if (!streams.OpenNull()) return Fail(SpawnError(program, ::GetLastError()));
  } else {
    streams.Inherit();
  }
  HandleList inherit(streams.list());
  if (!inherit.empty() && !inherit.ok()) return Fail(SpawnError(program, ::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = streams.at(0);
  si.StartupInfo.hStdOutput = streams.at(1);
  si.StartupInfo.hStdError = streams.at(2);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (!inherit.empty()) {
    si.lpAttributeList = inherit.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  const bool bare = program.find_first_of("/\\") == std::string::npos;
  std::wstring app;
  if (!(options.FindInPath && bare)) {
    app = WidenUtf8(program);
    std::replace(app.begin(), app.end(), L'/', L'\\');
  }
  std::wstring line = WidenUtf8(WindowsCommandLine(program, args));
  std::wstring dir = WidenUtf8(options.Dir);
  std::replace(dir.begin(), dir.end(), L'/', L'\\');

  PROCESS_INFORMATION pi{};
  // Without an application name the system looks the first word up along PATH.
  if (!::CreateProcessW(app.empty() ? nullptr : app.c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
    return Fail(SpawnError(program, ::GetLastError()));
  // Nothing waits for the program; the system forgets it when it ends and these are closed.
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

// Explorer takes the folder in the system's own form: with "/" it opens the default folder.
Status OpenInFileManager(const std::string& folder) {
  std::string native = folder;
  std::replace(native.begin(), native.end(), '/', '\\');
  SpawnOptions opener;
  opener.FindInPath = true;
  return Spawn("explorer", {native}, opener);
}

}  // namespace et
