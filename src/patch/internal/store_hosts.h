// The hosts of one update store: the feed and its mirrors, which serve the same objects. Each
// is trusted for nothing (the descriptor is signed, every object is checked by its hash), so any
// of them may serve any request; this record only decides the order in which one request tries
// them. Hosts that answer come first, taken in turn from one request to the next so the chunk
// downloads spread over them. A host that fails (no connection, TLS, 5xx, 404, a stall, a body
// that fails its check) is set aside for a pause that doubles with each failure in a row; once
// the pause is over a single request tries it again first, and an answer brings it back.
//
// Threads: safe for concurrent use from any thread (the download workers share one).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace et::patch {

class StoreHosts {
 public:
  using Clock = std::chrono::steady_clock;

  // What an outcome changed, for the log.
  enum class Change : uint8_t { None, SetAside, Back };

  // `bases`: the feed first, then the mirrors. `pause`: a failing host's first pause; the
  // longest is 32 times that.
  StoreHosts(std::vector<std::string> bases, std::chrono::nanoseconds pause);

  const std::vector<std::string>& bases() const { return bases_; }

  // The hosts to try for one request of `key`, in order; every host appears once. When the
  // same key was served before by a host and is asked again, the caller refused that body
  // (it failed its check): that host counts as failing and comes last.
  struct Plan {
    std::vector<size_t> hosts;
    size_t setAside = SIZE_MAX;  // the host this call set aside, if any
  };
  Plan order(std::string_view key, Clock::time_point now = Clock::now()) ET_EXCLUDES(mu_);

  // `remember`: the body cannot be checked here, so a request of the same key soon after means
  // the caller refused it (see order).
  Change succeeded(size_t host, std::string_view key, bool remember, Clock::time_point now = Clock::now())
      ET_EXCLUDES(mu_);
  Change failed(size_t host, Clock::time_point now = Clock::now()) ET_EXCLUDES(mu_);

  // The pause of a host set aside now; zero for one in good standing.
  std::chrono::nanoseconds pauseOf(size_t host, Clock::time_point now = Clock::now()) const ET_EXCLUDES(mu_);

 private:
  struct Host {
    int failures = 0;  // in a row
    Clock::time_point retryAt{};
    Clock::time_point probeUntil{};  // one request is trying it again until then
  };
  struct Served {
    size_t host;
    Clock::time_point at;
  };

  Change failLocked(size_t host, Clock::time_point now) ET_REQUIRES(mu_);

  const std::vector<std::string> bases_;
  const std::chrono::nanoseconds pause_;
  mutable Mutex mu_;
  std::vector<Host> hosts_ ET_GUARDED_BY(mu_);
  uint64_t turn_ ET_GUARDED_BY(mu_) = 0;
  // Hashes of keys lately served with no check here, and by whom.
  std::unordered_map<uint64_t, Served> served_ ET_GUARDED_BY(mu_);
};

}  // namespace et::patch
