// The hosts of one update store: the feed and its mirrors, which serve the same objects. Each
// is trusted for nothing (the descriptor is signed, every object is checked by its hash), so any
// of them may serve any request; this record only decides the order in which one request tries
// them. Hosts that answer come first, taken in turn from one request to the next so the chunk
// downloads spread over them. A host that fails (no connection, TLS, 5xx, 404, a stall, a body
// that fails its check) is set aside for a pause that doubles with each failure in a row; once
// the pause is over a single request tries it again first, and an answer brings it back.
// With several hosts, requests under way are watched: when a host has given no byte for a while
// on any of them while another host is in good standing, they are cancelled so that they move on
// at once, instead of after the client's own stall time-out.
//
// Threads: safe for concurrent use from any thread (the download workers share one). The watch
// runs on a thread of its own, which cancels the requests' contexts from there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/core/context.h"
#include "base/core/mutex.h"

namespace et::patch {

class StoreHosts {
 public:
  using Clock = std::chrono::steady_clock;

  // What an outcome changed, for the log.
  enum class Change : uint8_t { None, SetAside, Back };

  // `bases`: the feed first, then the mirrors. `pause`: a failing host's first pause; the
  // longest is 32 times that. `stall`: how long a host may give nothing before its requests
  // are cut (zero: never; only with several hosts).
  StoreHosts(std::vector<std::string> bases, std::chrono::nanoseconds pause,
             std::chrono::nanoseconds stall = std::chrono::nanoseconds::zero());
  ~StoreHosts();
  StoreHosts(const StoreHosts&) = delete;
  StoreHosts& operator=(const StoreHosts&) = delete;

  const std::vector<std::string>& bases() const { return bases_; }

  // The hosts to try for one request of `key`, in order; every host appears once. When the
  // same key was served before by a host and is asked again, the caller refused that body
  // (it failed its check): that host counts as failing and comes last.
  struct Plan {
    std::vector<size_t> Hosts;
    size_t SetAside = SIZE_MAX;  // the host this call set aside, if any
  };
  Plan order(std::string_view key, Clock::time_point now = Clock::now()) ET_EXCLUDES(mu_);

  // `remember`: the body cannot be checked here, so a request of the same key soon after means
  // the caller refused it (see order).
  Change succeeded(size_t host, std::string_view key, bool remember, Clock::time_point now = Clock::now())
      ET_EXCLUDES(mu_);
  Change failed(size_t host, Clock::time_point now = Clock::now()) ET_EXCLUDES(mu_);

  // A request under way on `host`, for the watch: `cancel` is its own context. Every byte that
  // arrives is told through arrived(id); ended(id) says whether the watch cut it.
  uint64_t started(size_t host, Context cancel) ET_EXCLUDES(mu_);
  void arrived(uint64_t id) ET_EXCLUDES(mu_);
  bool ended(uint64_t id) ET_EXCLUDES(mu_);
  std::chrono::nanoseconds stall() const { return stall_; }

  // The pause of a host set aside now; zero for one in good standing.
  std::chrono::nanoseconds pauseOf(size_t host, Clock::time_point now = Clock::now()) const ET_EXCLUDES(mu_);

 private:
  struct Host {
    int Failures = 0;  // in a row
    Clock::time_point RetryAt{};
    Clock::time_point ProbeUntil{};  // one request is trying it again until then
  };
  struct Served {
    size_t Host;
    Clock::time_point At;
  };

  struct Underway {
    size_t Host;
    Clock::time_point Last;  // the start, then the last byte
    Context Cancel;
    bool Cut = false;
  };

  Change failLocked(size_t host, Clock::time_point now) ET_REQUIRES(mu_);
  void watch() ET_EXCLUDES(mu_);

  const std::vector<std::string> bases_;
  const std::chrono::nanoseconds pause_;
  const std::chrono::nanoseconds stall_;
  mutable Mutex mu_;
  std::vector<Host> hosts_ ET_GUARDED_BY(mu_);
  uint64_t turn_ ET_GUARDED_BY(mu_) = 0;
  // Hashes of keys lately served with no check here, and by whom.
  std::unordered_map<uint64_t, Served> served_ ET_GUARDED_BY(mu_);
  std::map<uint64_t, Underway> underway_ ET_GUARDED_BY(mu_);
  uint64_t nextId_ ET_GUARDED_BY(mu_) = 0;
  bool stopping_ ET_GUARDED_BY(mu_) = false;
  std::condition_variable wake_;
  std::thread watch_;  // last: started once everything above exists
};

}  // namespace et::patch
