#include "host/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "base/os/system.h"

namespace et::host {
namespace {

constexpr int kIoTimeoutMs = 3000;
constexpr auto kClaimPatience = std::chrono::seconds(3);
// Each hand-over must arrive whole within this time, however it trickles in; several are read
// at once, so a stalled client never delays another launch past its patience above.
constexpr auto kHandOverTime = std::chrono::seconds(2);
constexpr size_t kMaxPendingHandOvers = 32;

// A folder that only this user can enter: ours, a real folder, no access for group or others.
bool PrivateFolder(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void SetTimeouts(int fd) {
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false on an error, a time-out or more than `limit`.
bool ReadAll(int fd, std::string* out, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > limit) return false;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Connects to a running instance and hands `payload` over; true once it acknowledged.
bool HandOver(const std::string& sock_path, const std::string& payload) {
  sockaddr_un addr;
  if (!FillAddress(sock_path, &addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  SetTimeouts(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && PeerIsSameUser(fd) &&
      WriteAll(fd, payload) && ::shutdown(fd, SHUT_WR) == 0) {
    std::string ack;
    ok = ReadAll(fd, &ack, 16) && ack == "ok\n";
  }
  ::close(fd);
  return ok;
}

// The hand-overs being received, each on a non-blocking connection with a deadline of its own,
// so that one slow or idle client never holds up another. Used by the serving thread alone.
class HandOverQueue {
 public:
  using Clock = std::chrono::steady_clock;
  HandOverQueue(Clock::duration limit, size_t capacity, size_t max_bytes)
      : limit_(limit), capacity_(capacity), max_bytes_(max_bytes) {}
  ~HandOverQueue() {
    for (auto& p : pending_) ::close(p.Fd);
  }
  HandOverQueue(const HandOverQueue&) = delete;
  HandOverQueue& operator=(const HandOverQueue&) = delete;

  // Takes `fd`; when full, the connection closest to its deadline makes room.
  void add(int fd) {
    if (pending_.size() >= capacity_) close(pending_.begin());
    pending_.push_back({fd, Clock::now() + limit_, {}, false});
  }
  std::vector<int> fds() const {
    std::vector<int> out;
    for (const auto& p : pending_) out.push_back(p.Fd);
    return out;
  }
  // Milliseconds until the earliest deadline (at least 0), or -1 with nothing pending.
  int msUntilNextDeadline() const {
    if (pending_.empty()) return -1;
    auto left = pending_.front().Deadline - Clock::now();
    return static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
  // Reads what `fd` has; a connection whose peer closed its side is finished.
  void readable(int fd) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [fd](const auto& p) { return p.Fd == fd; });
    if (it == pending_.end()) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n == 0) {
        it->Finished = true;
        return;
      }
      if (n < 0 || it->Text.size() + static_cast<size_t>(n) > max_bytes_) {
        close(it);
        return;
      }
      it->Text.append(buf, static_cast<size_t>(n));
    }
  }
  void dropExpired() {
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!it->Finished && it->Deadline <= now) it = close(it);
      else ++it;
    }
  }
  // The finished connections with what they sent; the caller closes them.
  std::vector<std::pair<int, std::string>> takeFinished() {
    std::vector<std::pair<int, std::string>> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!it->Finished) {
        ++it;
        continue;
      }
      out.emplace_back(it->Fd, std::move(it->Text));
      it = pending_.erase(it);
    }
    return out;
  }

 private:
  struct Pending {
    int Fd;
    Clock::time_point Deadline;  // in the order added, so the front expires first
    std::string Text;
    bool Finished;
  };
  std::vector<Pending>::iterator close(std::vector<Pending>::iterator it) {
    ::close(it->Fd);
    return pending_.erase(it);
  }

  Clock::duration limit_;
  size_t capacity_;
  size_t max_bytes_;
  std::vector<Pending> pending_;
};

}  // namespace

struct SingleInstance::State {
  int LockFd = -1;
  int ListenFd = -1;
  int StopPipe[2] = {-1, -1};
  std::string SockPath;
};

SingleInstance::SingleInstance() : SingleInstance(Options{}) {}
SingleInstance::SingleInstance(Options options) : options_(options), state_(std::make_unique<State>()) {}

std::string SingleInstance::Folder(std::string_view id) {
  std::string runtime = GetEnv("XDG_RUNTIME_DIR");
  if (PrivateFolder(runtime)) return runtime;
  std::string own = "/tmp/" + std::string(id) + "-" + std::to_string(::getuid());
  ::mkdir(own.c_str(), 0700);
  return PrivateFolder(own) ? own : std::string();
}

std::string SingleInstance::Endpoint(std::string_view id) {
  std::string folder = Folder(id);
  return folder.empty() ? std::string() : folder + "/" + std::string(id) + ".sock";
}

SingleInstance::Outcome SingleInstance::Claim(std::string_view id, const SecondLaunch& self, Handler on_launch) {
  std::string folder = Folder(id);
  if (folder.empty()) return Outcome::Alone;
  std::string lock_path = folder + "/" + std::string(id) + ".lock";
  std::string sock_path = folder + "/" + std::string(id) + ".sock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::Alone;

  const std::string payload = Encode(self);
  const auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      MutexLock lock(mu_);
      state_->LockFd = fd;
      // A socket left by a holder that died is replaced; without one, launches cannot hand over
      // but this process still is the one instance.
      if (Listen(sock_path)) listener_ = std::thread([this, h = std::move(on_launch)] { Serve(h); });
      return Outcome::First;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (HandOver(sock_path, payload)) {
      ::close(fd);
      return Outcome::HandedOver;
    }
    // The holder may have taken the lock an instant ago and not be listening yet.
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(20 * 1000);
  }
  ::close(fd);
  return Outcome::Alone;
}

bool SingleInstance::Listen(const std::string& sock_path) {
  sockaddr_un addr;
  if (!FillAddress(sock_path, &addr)) return false;
  ::unlink(sock_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(state_->StopPipe, O_CLOEXEC) != 0) {
    ::close(fd);
    ::unlink(sock_path.c_str());
    return false;
  }
  state_->ListenFd = fd;
  state_->SockPath = sock_path;
  return true;
}

void SingleInstance::Serve(Handler on_launch) {
  int listen_fd, stop_fd;
  {
    MutexLock lock(mu_);
    listen_fd = state_->ListenFd;
    stop_fd = state_->StopPipe[0];
  }
  HandOverQueue queue(kHandOverTime, kMaxPendingHandOvers, options_.MaxHandOver);
  for (;;) {
    std::vector<pollfd> fds = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (int fd : queue.fds()) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), queue.msUntilNextDeadline()) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents != 0) queue.readable(fds[i].fd);
    queue.dropExpired();
    for (auto& [conn, text] : queue.takeFinished()) {
      SecondLaunch launch;
      // The acknowledgement is three bytes into an empty socket buffer: it never waits.
      bool ok = Decode(text, &launch) && ::send(conn, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) == 3;
      ::close(conn);
      if (ok && on_launch) on_launch(launch);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    if (!PeerIsSameUser(conn)) {
      ::close(conn);
      continue;
    }
    queue.add(conn);
  }
}

void SingleInstance::Release() {
  MutexLock lock(mu_);
  if (state_->StopPipe[1] >= 0) {
    (void)!::write(state_->StopPipe[1], "x", 1);
  }
  if (!state_->SockPath.empty()) {
    // Unlink before unlocking: the next holder binds a fresh socket of its own, which a later
    // call must not remove.
    ::unlink(state_->SockPath.c_str());
    state_->SockPath.clear();
  }
  if (state_->LockFd >= 0) {
    ::flock(state_->LockFd, LOCK_UN);
    ::close(state_->LockFd);
    state_->LockFd = -1;
  }
}

SingleInstance::~SingleInstance() {
  Release();
  if (listener_.joinable()) listener_.join();
  MutexLock lock(mu_);
  if (state_->ListenFd >= 0) ::close(state_->ListenFd);
  for (int& fd : state_->StopPipe) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace et::host
