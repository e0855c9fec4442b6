// Windows: the lock is the named mutex "Local\<id>-<user SID>" (Local\ is the logon session);
// hand-overs arrive on the pipe "\\.\pipe\<id>-<user SID>-<session>", message mode, closed to
// other users and to remote clients. A process that cannot create the pipe's first instance
// does not own the name (Windows answers 5 there, Wine 231: any failure counts).
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/os/windows/wide.h"
#include "host/single_instance.h"

namespace et::host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kClaimPatience = std::chrono::seconds(3);
// Each hand-over must arrive whole within this time; several are read at once, so a stalled
// client never delays another launch past its patience above.
constexpr auto kHandOverTime = std::chrono::seconds(2);
constexpr auto kClientWait = std::chrono::seconds(3);
constexpr size_t kListening = 4;           // instances waiting for a client
constexpr size_t kMaxPendingHandOvers = 32;  // connected instances being read

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The SID, in its text form ("S-1-5-21-..."), of the user `process` runs as; empty when unknown.
std::wstring UserSidOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!process || !::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

std::wstring UserSid() { return UserSidOf(::GetCurrentProcess()); }

// Full access for this user alone, for the mutex and the pipe.
class OwnerOnly {
 public:
  explicit OwnerOnly(const std::wstring& sid) {
    std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      attrs_ = {sizeof attrs_, sd_, FALSE};
  }
  ~OwnerOnly() {
    if (sd_) ::LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* get() { return sd_ ? &attrs_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

std::wstring PipeName(std::string_view id, const std::wstring& sid) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + WidenUtf8(id) + L"-" + sid + L"-" + std::to_wstring(session);
}

// True when the process `pid` runs as the user `sid`.
bool ProcessOfUser(DWORD pid, const std::wstring& sid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return !sid.empty() && UserSidOf(process.get()) == sid;
}

// One overlapped call on `h` waited for up to `limit`; cancelled when it does not finish.
bool Finish(HANDLE h, OVERLAPPED* ov, BOOL started, DWORD* n, std::chrono::milliseconds limit) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(ov->hEvent, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, ov);
    ::GetOverlappedResult(h, ov, n, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, ov, n, FALSE) != 0;
}

// Connects to a running instance and hands `payload` over; true once it acknowledged. Talks
// only to a server of this user, and lets it take the foreground.
bool HandOver(const std::wstring& pipe, const std::wstring& sid, const std::string& payload) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  Handle h;
  for (;;) {
    h.reset(::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h.get() != INVALID_HANDLE_VALUE) break;
    if (::GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= deadline) return false;
    ::WaitNamedPipeW(pipe.c_str(), 100);
  }
  DWORD mode = PIPE_READMODE_MESSAGE, pid = 0;
  if (!::SetNamedPipeHandleState(h.get(), &mode, nullptr, nullptr)) return false;
  if (!::GetNamedPipeServerProcessId(h.get(), &pid) || !ProcessOfUser(pid, sid)) return false;
  ::AllowSetForegroundWindow(pid);
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  DWORD n = 0;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kClientWait);
  BOOL started = ::WriteFile(h.get(), payload.data(), static_cast<DWORD>(payload.size()), nullptr, &ov);
  if (!Finish(h.get(), &ov, started, &n, wait) || n != payload.size()) return false;
  char ack[16];
  ::ResetEvent(event.get());
  ov = {};
  ov.hEvent = event.get();
  started = ::ReadFile(h.get(), ack, sizeof ack, nullptr, &ov);
  return Finish(h.get(), &ov, started, &n, wait) && std::string_view(ack, n) == "ok\n";
}

// One instance of the pipe: listening for a client, then reading its hand-over.
struct Instance {
  Handle Pipe;
  Handle Event;
  OVERLAPPED Ov{};
  bool Connected = false;
  bool Answered = false;  // acknowledged: waiting for the client to read it and close
  Clock::time_point Deadline{};
  std::string Text;
  char Buf[4096];

  // Stops the pending call before the buffer and the OVERLAPPED go.
  ~Instance() {
    if (!Pipe) return;
    DWORD n = 0;
    if (::CancelIoEx(Pipe.get(), &Ov)) ::GetOverlappedResult(Pipe.get(), &Ov, &n, TRUE);
  }
};

}  // namespace

struct SingleInstance::State {
  std::wstring Sid;
  std::wstring PipeName;
  Handle Mutex;
  Handle FirstPipe;  // the instance that made the name ours, until Serve takes it
  Handle Stop;        // set by Release
  Handle Stopped;     // set by Serve once every instance of the pipe is closed
};

SingleInstance::SingleInstance() : SingleInstance(Options{}) {}
SingleInstance::SingleInstance(Options options) : options_(options), state_(std::make_unique<State>()) {}

std::string SingleInstance::Folder(std::string_view) { return {}; }

std::string SingleInstance::Endpoint(std::string_view id) {
  std::wstring sid = UserSid();
  return sid.empty() ? std::string() : NarrowUtf16(PipeName(id, sid));
}

namespace {

// A new instance of the server side of `name`; the first one must be the name's first.
HANDLE NewPipe(const std::wstring& name, SECURITY_ATTRIBUTES* sa, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(name.c_str(), open, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 64 * 1024, 0, sa);
}

}  // namespace

SingleInstance::Outcome SingleInstance::Claim(std::string_view id, const SecondLaunch& self, Handler on_launch) {
  std::wstring sid = UserSid();
  if (sid.empty()) return Outcome::Alone;
  OwnerOnly owner(sid);
  const std::wstring mutex_name = L"Local\\" + WidenUtf8(id) + L"-" + sid;
  const std::wstring pipe = PipeName(id, sid);
  const std::string payload = Encode(self);
  const auto deadline = Clock::now() + kClaimPatience;
  for (;;) {
    Handle mutex(::CreateMutexW(owner.get(), FALSE, mutex_name.c_str()));
    if (!mutex) return Outcome::Alone;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      MutexLock lock(mu_);
      state_->Sid = sid;
      state_->Mutex = std::move(mutex);
      // Without the pipe, launches cannot hand over but this process still is the one instance.
      if (Listen(NarrowUtf16(pipe))) listener_ = std::thread([this, h = std::move(on_launch)] { Serve(h); });
      return Outcome::First;
    }
    // Our handle would keep a dead holder's mutex alive: let it go before trying again.
    mutex.reset();
    if (HandOver(pipe, sid, payload)) return Outcome::HandedOver;
    // The holder may have taken the mutex an instant ago and not be listening yet.
    if (Clock::now() >= deadline) return Outcome::Alone;
    ::Sleep(20);
  }
}

bool SingleInstance::Listen(const std::string& name) {
  OwnerOnly owner(state_->Sid);
  state_->PipeName = WidenUtf8(name);
  Handle first(NewPipe(state_->PipeName, owner.get(), true));
  if (first.get() == INVALID_HANDLE_VALUE) {
    first.release();
    return false;
  }
  state_->FirstPipe = std::move(first);
  state_->Stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state_->Stopped.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return state_->Stop && state_->Stopped;
}

namespace {

// The serving thread's pipe instances: some listening, the others reading a hand-over each,
// every one with an event of its own, so one wait covers them all.
class Instances {
 public:
  Instances(std::wstring name, const std::wstring& sid, size_t max_bytes) : name_(std::move(name)), owner_(sid), max_bytes_(max_bytes) {}

  // Starts listening on `pipe`; false when the system refuses.
  bool listen(Handle pipe) {
    auto in = std::make_unique<Instance>();
    in->Pipe = std::move(pipe);
    in->Event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    in->Ov.hEvent = in->Event.get();
    if (!in->Event) return false;
    BOOL ok = ::ConnectNamedPipe(in->Pipe.get(), &in->Ov);
    DWORD err = ::GetLastError();
    if (!ok && err == ERROR_PIPE_CONNECTED) {
      ::SetEvent(in->Event.get());  // a client came before the call
    } else if (!ok && err != ERROR_IO_PENDING) {
      return false;
    }
    all_.push_back(std::move(in));
    return true;
  }
  // Keeps kListening instances waiting for clients, and no more connected ones than the cap.
  void topUp() {
    size_t listening = std::count_if(all_.begin(), all_.end(), [](const auto& in) { return !in->Connected; });
    while (listening < kListening) {
      Handle pipe(NewPipe(name_, owner_.get(), false));
      if (pipe.get() == INVALID_HANDLE_VALUE) {
        pipe.release();
        return;
      }
      if (!listen(std::move(pipe))) return;
      ++listening;
    }
  }
  std::vector<HANDLE> events() const {
    std::vector<HANDLE> out;
    for (const auto& in : all_) out.push_back(in->Event.get());
    return out;
  }
  // Milliseconds until the earliest reading instance's deadline, or INFINITE.
  DWORD msUntilNextDeadline() const {
    auto next = Clock::time_point::max();
    for (const auto& in : all_)
      if (in->Connected) next = std::min(next, in->Deadline);
    if (next == Clock::time_point::max()) return INFINITE;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<DWORD>(std::max<int64_t>(0, left));
  }
  // Moves every instance on: connects, reads, answers and drops; returns the hand-overs that
  // arrived whole and were acknowledged.
  std::vector<SecondLaunch> step() {
    std::vector<SecondLaunch> done;
    const auto now = Clock::now();
    for (size_t i = 0; i < all_.size();) {
      if (advance(*all_[i], now, &done)) {
        ++i;
      } else {
        all_.erase(all_.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    // Past the cap, the connection closest to its deadline makes room.
    for (;;) {
      auto connected = std::count_if(all_.begin(), all_.end(), [](const auto& in) { return in->Connected; });
      if (static_cast<size_t>(connected) <= kMaxPendingHandOvers) break;
      auto oldest = std::min_element(all_.begin(), all_.end(), [](const auto& a, const auto& b) {
        return a->Connected && (!b->Connected || a->Deadline < b->Deadline);
      });
      all_.erase(oldest);
    }
    return done;
  }
  void closeAll() { all_.clear(); }

 private:
  // False when `in` is finished with and goes.
  bool advance(Instance& in, Clock::time_point now, std::vector<SecondLaunch>* done) {
    if (::WaitForSingleObject(in.Event.get(), 0) != WAIT_OBJECT_0) return !(in.Connected && in.Deadline <= now);
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(in.Pipe.get(), &in.Ov, &n, FALSE);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!in.Connected) {
      if (!ok && err != ERROR_PIPE_CONNECTED) return false;
      in.Connected = true;
      in.Deadline = now + kHandOverTime;
      return read(in);
    }
    // Closing at once could drop the acknowledgement before the client reads it: the instance
    // goes when the client closes its end (or at the deadline).
    if (in.Answered) return false;
    if (!ok && err != ERROR_MORE_DATA) return false;
    if (in.Text.size() + n > max_bytes_) return false;
    in.Text.append(in.Buf, n);
    if (!ok) return read(in);  // the rest of the message
    SecondLaunch launch;
    if (!SingleInstance::Decode(in.Text, &launch) || !ack(in)) return false;
    done->push_back(std::move(launch));
    in.Answered = true;
    return read(in);
  }
  static bool read(Instance& in) {
    ::ResetEvent(in.Event.get());
    in.Ov = {};
    in.Ov.hEvent = in.Event.get();
    BOOL ok = ::ReadFile(in.Pipe.get(), in.Buf, sizeof in.Buf, nullptr, &in.Ov);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    return ok || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA;
  }
  // Three bytes into the client's empty buffer: done at once, or the client is gone.
  static bool ack(Instance& in) {
    ::ResetEvent(in.Event.get());
    in.Ov = {};
    in.Ov.hEvent = in.Event.get();
    DWORD n = 0;
    BOOL started = ::WriteFile(in.Pipe.get(), "ok\n", 3, nullptr, &in.Ov);
    return Finish(in.Pipe.get(), &in.Ov, started, &n, std::chrono::milliseconds(200)) && n == 3;
  }

  std::wstring name_;
  OwnerOnly owner_;
  size_t max_bytes_;
  std::vector<std::unique_ptr<Instance>> all_;
};

}  // namespace

void SingleInstance::Serve(Handler on_launch) {
  HANDLE stop, stopped;
  Handle first;
  std::wstring name, sid;
  {
    MutexLock lock(mu_);
    stop = state_->Stop.get();
    stopped = state_->Stopped.get();
    first = std::move(state_->FirstPipe);
    name = state_->PipeName;
    sid = state_->Sid;
  }
  Instances instances(name, sid, options_.MaxHandOver);
  (void)instances.listen(std::move(first));
  for (;;) {
    instances.topUp();
    std::vector<HANDLE> waits = instances.events();
    waits.insert(waits.begin(), stop);
    // Never more than 1 + kListening + kMaxPendingHandOvers (37) handles: within the system's 64.
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, instances.msUntilNextDeadline());
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
    for (const SecondLaunch& launch : instances.step())
      if (on_launch && ::WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) on_launch(launch);
  }
  instances.closeAll();
  ::SetEvent(stopped);
}

void SingleInstance::Release() {
  HANDLE stopped = nullptr;
  {
    MutexLock lock(mu_);
    if (state_->Stop) {
      ::SetEvent(state_->Stop.get());
      stopped = state_->Stopped.get();
    }
  }
  // The pipe's instances must be gone before the mutex, or the next holder could not make the
  // name its own. From the handler itself, they close as soon as it returns.
  if (stopped && std::this_thread::get_id() != listener_.get_id()) ::WaitForSingleObject(stopped, 5000);
  MutexLock lock(mu_);
  state_->FirstPipe.reset();
  state_->Mutex.reset();
}

SingleInstance::~SingleInstance() {
  Release();
  if (listener_.joinable()) listener_.join();
}

}  // namespace et::host
