// An HTTP(S) client for GET requests, on libcurl (on Windows, WinHTTP). Safe for concurrent use
// from many threads: each request borrows one of a pool of connections-keeping sessions, so
// connections are reused across requests and threads. HTTP/2 is used where the server offers
// it; gzip bodies are decoded; redirects are followed (at most 10, never from https down to
// http, and from plain http on this machine only to https or plain http on this machine).
// Certificates are always checked.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"

namespace et {

struct HttpResponse {
  int Status = 0;
  // Only read when status is 200; at most limit + 1 bytes (more means "too large").
  std::vector<uint8_t> Body;
};

class HttpClient {
 public:
  // Bodies up to this size (channel descriptors, chunks, status replies) count as small.
  static constexpr int64_t kSmallObject = 16 << 20;
  // The default floor of Options::MinSpeed, bytes per second.
  static constexpr int64_t kMinSpeed = 4096;
  // The floor for a player whose downloads are limited to `rateLimit` bytes per second (0: no
  // limit): a request is never cut for going at the speed the player asked for.
  static int64_t MinSpeedUnder(int64_t rateLimit) { return rateLimit > 0 ? std::min(kMinSpeed, rateLimit) : kMinSpeed; }

  struct Options {
    // Whole-request time-out (connection, headers and body); zero means none. It bounds only
    // requests whose body limit is at most `TimeoutUpTo` bytes: a larger object may need longer
    // on a slow line, and the two time-outs below keep bounding it.
    std::chrono::milliseconds Timeout{0};
    int64_t TimeoutUpTo = kSmallObject;
    // Connection set-up: name resolution, TCP and TLS handshake; zero leaves the library's
    // default (5 minutes).
    std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
    // A request that receives no byte for this long fails; zero means never.
    std::chrono::milliseconds StallTimeout{std::chrono::seconds(60)};
    // A request that receives fewer than MinSpeed bytes per second, averaged over the last
    // MinSpeedWindow, fails: a host that drips a byte now and then is never silent for long
    // enough to stall. Zero (either) means never. A caller with a speed limit of its own keeps
    // this no higher than that limit (MinSpeedUnder).
    int64_t MinSpeed = kMinSpeed;
    std::chrono::milliseconds MinSpeedWindow{std::chrono::seconds(30)};
    // A PEM file of CA certificates trusted besides the system's (a test CA, a company CA).
    // Empty: the system's only. Verification is never weakened either way.
    std::string CaFile = {};
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET; each of `headers` is a whole header line, "Name: value". Returns the final status
  // and, when it is 200, the body cut after limit + 1 bytes (the transfer is stopped there,
  // however long the response is). For any other status the body is not read. Errors:
  //  - the request cannot be built (an unusable URL): a plain error;
  //  - transport failure or time-out (whole request, connection set-up, no byte received for
  //    StallTimeout, or bytes slower than MinSpeed): an error of kind ErrorKind::Network;
  //  - a redirect from https to http, or from plain http on this machine to plain http
  //    elsewhere, or an unusable CaFile: a plain error;
  //  - `ctx` cancelled: an error wrapping ctx.Err(), returned promptly (well under a second).
  Result<HttpResponse> Get(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           int64_t limit);
  // The same, with a 200 body handed to `sink` piece by piece as it arrives, on the calling
  // thread, instead of kept (`body` stays empty): for a body too large to hold in memory. At
  // most limit + 1 bytes reach the sink. An error from the sink stops the transfer and is
  // returned as it is.
  using BodySink = std::function<Status(std::span<const uint8_t>)>;
  Result<HttpResponse> Get(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           int64_t limit, const BodySink& sink);

 private:
  Result<HttpResponse> get(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
                           int64_t limit, const BodySink* sink);
  struct Session;
  std::unique_ptr<Session> borrow();
  void give_back(std::unique_ptr<Session> s);

  Options options_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
  struct Trust;
  std::unique_ptr<Trust> trust_;
};

// Watches one transfer against a minimum speed: too slow once the bytes received over the last
// `window` are fewer than `bytesPerSecond` times that window. The caller gives the time (a fake
// clock in tests). One transfer's thread uses it.
class SpeedFloor {
 public:
  using Clock = std::chrono::steady_clock;
  // Zero `bytesPerSecond` or `window`: never too slow.
  SpeedFloor(int64_t bytesPerSecond, std::chrono::milliseconds window, Clock::time_point start);
  // `total`: every byte received since `start`.
  bool TooSlow(int64_t total, Clock::time_point now);
  // The error text, after "GET <url> : ".
  std::string Reason() const;

 private:
  const int64_t floor_;
  const std::chrono::milliseconds window_;
  // (time, bytes so far), oldest first: the first is the last one at or before the window's start.
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

// The process-wide client: no whole-request time-out, the default connection and stall
// time-outs, the system's CA certificates.
HttpClient& DefaultHttpClient();

}  // namespace et
