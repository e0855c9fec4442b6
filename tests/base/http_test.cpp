/*
 * Runs the HTTP client against servers in this same process and checks what comes back: bodies,
 * limits, statuses, redirects, headers, time-outs, connection reuse and TLS trust. One fixture
 * registers plain-http routes that produce predictable bytes, stall or trickle; the other pairs a
 * plain server with a TLS server whose certificate is signed by a CA made for the test. Handlers
 * run on server threads, so what they share with the test body is atomic or guarded by a mutex.
 * Routes are registered in SetUp before the server starts, and TearDown stops the server while the
 * members those handlers use still exist.
 */
#include "base/net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace et {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 50 MiB is exactly 800 pieces of 64 KiB, so the offset the provider sees lands on the end and no
// piece has to be shortened.
constexpr size_t kStreamSize = 50u << 20;
constexpr size_t kStreamPiece = 64u << 10;
constexpr size_t kTricklePiece = 500;
// Twenty pieces make 10000 bytes. The first goes out at once and the other nineteen each follow a
// 100 ms pause, so the body takes at least 1.9 s.
constexpr size_t kTrickleSize = 20 * kTricklePiece;

// Deterministic bytes that differ from offset to offset, so a misplaced piece shows.
uint8_t patternByte(size_t i) { return static_cast<uint8_t>(i * 131 + i / 977); }

// The bytes depend on the absolute offset, so pieces made separately join into the same string as
// one call for the whole. The i / 977 term breaks the 256-byte cycle of i * 131: offset 0 gives 0,
// while offset 65536, the start of the second stream piece, gives 67.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(patternByte(from + i));
  return s;
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string gzip(const std::string& plain) {
  std::string out;
  httplib::detail::gzip_compressor c;
  // The true marks this as the last of the input, so a single call also writes the end of the gzip
  // stream. The callback may receive the output in several chunks, hence the append.
  c.compress(plain.data(), plain.size(), true, [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  return out;
}

// Repeats an 18-byte phrase until 512 KiB is reached, which overshoots slightly: 29128 copies,
// 524304 bytes. Callers take the size from the string and don't assume 524288.
std::string compressible() {
  std::string s;
  while (s.size() < (512u << 10)) s += "ember tide rises; ";
  return s;
}

// An in-process HTTP server on 127.0.0.1 with every route the tests use.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& http = srv_.Http;
    // A connection occupies a pool thread while it is served, and a stalled handler keeps its
    // thread. The pool must stay larger than the eight parallel clients of the concurrency test
    // plus any stalled requests.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The server closes a connection once it has served this many requests. A low count would
    // change the client's port midway and break the connection reuse test, which makes 20 requests
    // in a row.
    http.set_keep_alive_max_count(100000);
    http.set_tcp_nodelay(true);  // no Nagle delay between header and body writes
    const char* bin = "application/octet-stream";

    http.Get(R"(/bytes/(\d+))", [bin](const httplib::Request& req, httplib::Response& res) {
      res.set_content(pattern(0, std::stoul(req.matches[1])), bin);
    });
    http.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("you should not read this", "text/plain");
    });
    // A refused status whose body never ends: only a client that stops at the headers returns.
    http.Get(R"(/status-stalled/(\d+))", [this, bin](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // With a chunked provider the status and headers are sent before the body is produced, so
      // the client can see the refusal while this thread is still blocked.
      res.set_chunked_content_provider(bin, [this](size_t, httplib::DataSink& sink) {
        srv_.Stall();
        sink.done();
        return true;
      });
    });
    http.Get("/to-missing", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/404");
    });
    // /hop/n answers with n redirects before the body, so /hop/10 costs exactly ten redirects and
    // /hop/11 one more.
    http.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0)
        res.set_content("arrived", "text/plain");
      else
        res.set_redirect("/hop/" + std::to_string(n - 1));
    });
    http.Get("/stream", [this, bin](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          bin,
          [this](size_t offset, httplib::DataSink& sink) {
            // The provider is called again and again with the number of body bytes written so far;
            // done() ends the body.
            if (offset >= kStreamSize) {
              sink.done();
              return true;
            }
            std::string piece = pattern(offset, kStreamPiece);
            // A failed write means the client has gone. Returning false abandons the body, and the
            // piece is left out of streamed_, which counts successful writes.
            if (!sink.write(piece.data(), piece.size())) return false;
            streamed_ += piece.size();
            return true;
          },
          [this](bool) {
            // Called when the stream ends, whether it was completed or abandoned, so the bool is
            // ignored. Setting the flag under the mutex keeps waitStreamDone from missing the
            // notification between its check and its sleep.
            std::lock_guard lock(mu_);
            stream_done_ = true;
            cv_.notify_all();
          });
    });
    http.Get("/gzip", [bin](const httplib::Request&, httplib::Response& res) {
      // The content is compressed by hand, so the header has to be set by hand too; without it the
      // client would have no reason to decode.
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(compressible()), bin);
    });
    http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      srv_.Stall();
      res.set_content("late", "text/plain");
    });
    http.Get("/slow-body", [this, bin](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(bin, [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(pattern(0, 1000).data(), 1000);
        srv_.Stall();
        sink.done();
        return true;
      });
    });
    // A large body that keeps arriving, one small piece every 100 ms for two seconds.
    http.Get("/trickle", [bin](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(bin, [](size_t offset, httplib::DataSink& sink) {
        if (offset >= kTrickleSize) {
          sink.done();
          return true;
        }
        if (offset > 0) std::this_thread::sleep_for(100ms);
        return sink.write(pattern(offset, kTricklePiece).data(), kTricklePiece);
      });
    });
    // A few kilobytes that a gzip decoder turns into 16 MiB.
    http.Get("/gzip-bomb", [bin](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip(std::string(16u << 20, '\0')), bin);
    });
    http.Get("/echo-cache-control", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cache-Control"), "text/plain");
    });
    http.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      // The client's source port identifies its TCP connection: two requests that report the same
      // port came over the same one.
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });

    ASSERT_TRUE(srv_.Start());
  }
  // Before the members the handlers use are gone.
  void TearDown() override { srv_.Stop(); }

  std::string url(const std::string& path) const { return srv_.Url(path); }

  // The predicate covers a stream that ended before the wait began. After ten seconds this returns
  // false, so a server that keeps streaming fails the test and doesn't hang it.
  bool waitStreamDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return stream_done_; });
  }

  LoopbackHttpServer srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Not reset anywhere, so it can tell the end of one stream per test. Each test gets a new
  // fixture object and starts from false.
  bool stream_done_ = false;
  std::atomic<size_t> streamed_{0};
  Context bg_ = Context::Background();
};

// A body longer than the limit is still a success, cut to limit + 1 bytes. The extra byte is how a
// caller tells "exactly the limit" from "too long": with limit 1000, a body of 1000 gives 1000
// bytes, while 1001 and 300000 both give 1001.
TEST_F(HttpTest, ReturnsBodiesCutJustPastTheLimit) {
  struct Case {
    const char* Name;
    size_t Size;
    int64_t Limit;
    size_t Want;
  };
  const Case cases[] = {
      {"empty body", 0, 0, 0},
      {"shorter than the limit", 10, 100, 10},
      {"exactly the limit", 1000, 1000, 1000},
      {"one byte over", 1001, 1000, 1001},
      {"limit zero, one byte", 1, 0, 1},
      {"far over", 300000, 1000, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = DefaultHttpClient().Get(bg_, url("/bytes/" + std::to_string(c.Size)), {}, c.Limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, bytes(pattern(0, c.Want)));

    // Handed to a sink instead, the same bytes arrive, and none are kept.
    std::vector<uint8_t> sunk;
    auto viaSink = DefaultHttpClient().Get(bg_, url("/bytes/" + std::to_string(c.Size)), {}, c.Limit,
                                           [&sunk](std::span<const uint8_t> piece) -> Status {
                                             sunk.insert(sunk.end(), piece.begin(), piece.end());
                                             return {};
                                           });
    ASSERT_TRUE(viaSink) << viaSink.error().message();
    EXPECT_EQ(viaSink->Status, 200);
    EXPECT_TRUE(viaSink->Body.empty());
    EXPECT_EQ(sunk, bytes(pattern(0, c.Want)));
  }
  // Both calls must return the same object, so callers share one client.
  EXPECT_EQ(&DefaultHttpClient(), &DefaultHttpClient());
}

TEST_F(HttpTest, ASinkThatRefusesTheBodyStopsTheTransferWithItsError) {
  HttpClient client;
  size_t sunk = 0;
  // The limit of 1 TiB is far above the 50 MiB stream, so it can't be what ends the transfer; only
  // the sink's refusal, just past 1 MiB, can.
  auto r = client.Get(bg_, url("/stream"), {}, int64_t{1} << 40, [&sunk](std::span<const uint8_t> piece) -> Status {
    sunk += piece.size();
    if (sunk > (1u << 20)) return Fail(Error::New("disque plein"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disque plein");
  ASSERT_TRUE(waitStreamDone());
  // The server may have written more than the sink took, because socket buffers absorb some.
  // Staying under 16 MiB of the 50 shows that the transfer was cut and not drained.
  EXPECT_LT(streamed_.load(), 16u << 20);
}

TEST_F(HttpTest, StopsReadingAHugeBodyAtTheLimit) {
  HttpClient client;
  const int64_t limit = 1 << 20;
  auto r = client.Get(bg_, url("/stream"), {}, limit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, bytes(pattern(0, limit + 1)));
  // The server gives up once the connection is gone; only socket buffers hold more.
  ASSERT_TRUE(waitStreamDone());
  EXPECT_LT(streamed_.load(), 16u << 20);
}

// A status other than 200 is a successful result with an empty body, not an error. This holds for
// 206 as well, and after a redirect it is the final status that counts.
TEST_F(HttpTest, RefusedStatusesComeBackWithoutBody) {
  struct Case {
    const char* Path;
    int Want;
  };
  const Case cases[] = {
      {"/status/404", 404},         {"/status/304", 304},         {"/status/206", 206},
      {"/status/500", 500},         {"/to-missing", 404},          {"/status-stalled/404", 404},
      {"/status-stalled/206", 206},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    auto start = Clock::now();
    auto r = client.Get(bg_, url(c.Path), {}, 1 << 20);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, c.Want);
    EXPECT_TRUE(r->Body.empty());
    // A client that waited for the body of a stalled route would go past this bound.
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

// Ten redirects are followed and the eleventh is a network error; the last redirect answer is not
// returned as a result.
TEST_F(HttpTest, FollowsAtMostTenRedirects) {
  HttpClient client;
  for (int hops : {1, 10}) {
    SCOPED_TRACE(hops);
    auto r = client.Get(bg_, url("/hop/" + std::to_string(hops)), {}, 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, bytes("arrived"));
  }
  auto r = client.Get(bg_, url("/hop/11"), {}, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
  EXPECT_FALSE(IsCancellation(r.error()));
}

TEST_F(HttpTest, DecodesGzipAndLimitsTheDecodedBytes) {
  const std::string plain = compressible();
  ASSERT_LT(gzip(plain).size(), 4096u);  // the limit below is only exceeded once decoded
  HttpClient client;
  // A limit equal to the decoded size must return the body whole.
  auto whole = client.Get(bg_, url("/gzip"), {}, static_cast<int64_t>(plain.size()));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->Body, bytes(plain));

  auto cut = client.Get(bg_, url("/gzip"), {}, 4096);
  ASSERT_TRUE(cut) << cut.error().message();
  // The compressed body is under 4096 bytes, so a client that counted bytes on the wire would
  // return all of it. Counting decoded bytes cuts it at 4097.
  EXPECT_EQ(cut->Body, bytes(plain.substr(0, 4097)));
}

TEST_F(HttpTest, SendsTheGivenHeaders) {
  HttpClient client;
  auto r = client.Get(bg_, url("/echo-cache-control"), {"Cache-Control: no-cache"}, 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, bytes("no-cache"));
}

// A socket bound to a free port on 127.0.0.1, listening or not; -1 on failure.
int loopbackSocket(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // The zeroed address leaves the port at 0, which asks the system to pick a free one; getsockname
  // then reads back which it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && listen(fd, 8) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor and must close it.
  return fd;
}

TEST_F(HttpTest, ConnectionRefusedIsANetworkError) {
  // A bound socket that does not listen refuses connections.
  int port = 0;
  // The socket stays open until the request has returned, so that no other process can take the
  // port and answer on it.
  int fd = loopbackSocket(false, &port);
  ASSERT_GE(fd, 0);
  std::string target = "http://127.0.0.1:" + std::to_string(port) + "/x";

  HttpClient client;
  auto r = client.Get(bg_, target, {}, 100);
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
  EXPECT_FALSE(IsCancellation(r.error()));
  // The message must name the address, so that a user can see which request failed.
  EXPECT_NE(r.error().message().find(target), std::string::npos) << r.error().message();
}

// Addresses that can't be requested must not be reported as network errors, so a caller can tell
// bad input from a failing connection. The list has missing and unsupported schemes, a port above
// 65535 and an unclosed IPv6 bracket.
TEST_F(HttpTest, UnusableAddressesArePlainErrors) {
  HttpClient client;
  for (std::string bad : {"", "not a url", "127.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/hostname",
                          "http://127.0.0.1:99999/x", "http://[::1/x"}) {
    SCOPED_TRACE(bad);
    auto r = client.Get(bg_, bad, {}, 100);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
    EXPECT_FALSE(IsCancellation(r.error()));
  }
}

TEST_F(HttpTest, ALargeBodyThatKeepsArrivingOutlivesTheWholeRequestTimeOut) {
  // At least two seconds of trickle (the server's pauses only grow on a busy machine): longer
  // than the whole-request time-out, never silent for long. The stall time-out is far from the
  // 100 ms gaps, so that a loaded machine cannot make one of them look like a stall.
  const int64_t limit = 1 << 20;
  // Whether the one-second time-out applies depends on the limit asked for, not on the bytes that
  // arrive. Here the limit, 1048576, is one above TimeoutUpTo, so the request is exempt. The
  // second client sets TimeoutUpTo to the limit itself and is bound by it, though both fetch the
  // same 10000 bytes.
  HttpClient forLarge(HttpClient::Options{.Timeout = 1s, .TimeoutUpTo = limit - 1, .StallTimeout = 10s});
  auto large = forLarge.Get(bg_.WithTimeout(60s), url("/trickle"), {}, limit);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->Body, bytes(pattern(0, kTrickleSize)));

  // A small object stays bounded by the whole-request time-out.
  HttpClient forSmall(HttpClient::Options{.Timeout = 1s, .TimeoutUpTo = limit, .StallTimeout = 10s});
  auto small = forSmall.Get(bg_.WithTimeout(60s), url("/trickle"), {}, limit);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().HasKind(ErrorKind::Network)) << small.error().message();
}

TEST_F(HttpTest, ConnectionSetUpIsBounded) {
  // A listening socket that never answers: TCP connects, the TLS handshake waits for ever.
  int port = 0;
  int fd = loopbackSocket(true, &port);
  ASSERT_GE(fd, 0);
  std::string target = "https://127.0.0.1:" + std::to_string(port) + "/x";

  // The system completes the TCP connection from the listen backlog without any accept. With the
  // stall time-out at 30 s and the context at 5 s, ConnectTimeout is what can end this within 3 s,
  // so it must cover the TLS handshake too.
  HttpClient client(HttpClient::Options{.ConnectTimeout = 300ms, .StallTimeout = 30s});
  auto start = Clock::now();
  auto r = client.Get(bg_.WithTimeout(5s), target, {}, 100);
  auto took = Clock::now() - start;
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
  EXPECT_FALSE(IsCancellation(r.error())) << r.error().message();
  EXPECT_LT(took, 3s);
}

TEST_F(HttpTest, BodyBufferNeverGrowsPastTheLimit) {
  HttpClient client;
  // The limits put limit + 1 just above a power of two, exactly on one, and away from any. A
  // buffer that merely doubled would overshoot: 1048577 bytes would take a capacity of 2097152.
  for (int64_t limit : {int64_t{1} << 20, (int64_t{1} << 20) - 1, int64_t{3} << 20}) {
    SCOPED_TRACE(limit);
    auto r = client.Get(bg_, url("/gzip-bomb"), {}, limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body.size(), static_cast<size_t>(limit) + 1);
    EXPECT_LE(r->Body.capacity(), static_cast<size_t>(limit) + 1);
  }
}

TEST_F(HttpTest, ReusesItsConnectionAcrossRequests) {
  HttpClient client;
  std::set<std::string> ports;
  for (int i = 0; i < 20; i++) {
    auto r = client.Get(bg_, url("/port"), {}, 100);
    ASSERT_TRUE(r) << r.error().message();
    ports.emplace(r->Body.begin(), r->Body.end());
  }
  // Twenty requests from one port means that one connection carried them all.
  EXPECT_EQ(ports.size(), 1u);

  // Transfers stopped on purpose or cancelled leave the session usable.
  ASSERT_TRUE(client.Get(bg_, url("/bytes/5000"), {}, 10));
  ASSERT_TRUE(client.Get(bg_, url("/status-stalled/404"), {}, 10));
  ASSERT_FALSE(client.Get(bg_.WithTimeout(50ms), url("/stall"), {}, 10));
  auto r = client.Get(bg_, url("/bytes/3000"), {}, 3000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, bytes(pattern(0, 3000)));
}

TEST_F(HttpTest, ConcurrentRequestsOnOneClient) {
  HttpClient client;
  constexpr int kThreads = 8;
  constexpr int kRequests = 60;
  std::atomic<int> failures{0};
  std::mutex first_mu;
  std::string first;
  // The counter's old value is 0 for one caller only, so just the first failure is kept. The text
  // is read after the threads have been joined, and needs no lock there.
  auto fail = [&](std::string what) {
    if (failures++ == 0) {
      std::lock_guard lock(first_mu);
      first = std::move(what);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; i++) {
        // Sizes run from 1000 to 49853 bytes in steps of 997, so neighbouring requests expect
        // different bodies and a mix-up shows. All are above 501, so the cut case can expect
        // exactly 501 bytes.
        size_t size = 1000 + 997 * static_cast<size_t>((t * kRequests + i) % 50);
        switch (i % 4) {
          case 0:
          case 1: {
            auto r = client.Get(bg_, url("/bytes/" + std::to_string(size)), {}, 1 << 20);
            if (!r || r->Status != 200 || r->Body != bytes(pattern(0, size))) fail("full body " + std::to_string(size));
            break;
          }
          case 2: {
            auto r = client.Get(bg_, url("/bytes/" + std::to_string(size)), {}, 500);
            if (!r || r->Body != bytes(pattern(0, 501))) fail("cut body");
            break;
          }
          case 3: {
            // In this branch i % 8 is either 3 or 7, so a thread alternates between the 404 and
            // the redirect.
            auto r = client.Get(bg_, url(i % 8 == 3 ? "/status/404" : "/hop/1"), {}, 100);
            if (!r || (r->Status != 404 && r->Body != bytes("arrived"))) fail("status or redirect");
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first;
}

// HTTPS against an in-process TLS server whose certificate a test CA signs. The client trusts
// that CA only when told to, and only besides the system's roots.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCa ca(dir_.path(), "ca");
    ca_ = ca.certFile();
    auto leaf = ca.Issue("server");
    // Built here and not as a plain member, because the certificate and key files exist only once
    // the CA has issued them.
    tls_ = std::make_unique<httplib::SSLServer>(leaf.Cert.c_str(), leaf.Key.c_str());
    ASSERT_TRUE(tls_->is_valid());
    plain_.Get("/plain", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    tls_->Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    // The target URL is built when a request comes in, so the route can be registered before the
    // ports are known.
    tls_->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(plainUrl("/plain")); });
    tls_->Get("/to-https", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(tlsUrl("/secure")); });
    // Binding before the threads start makes both port numbers available to the tests.
    // listen_after_bind blocks until the server is stopped, so each server needs its own thread.
    plainPort_ = plain_.bind_to_any_port("127.0.0.1");
    tlsPort_ = tls_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(plainPort_, 0);
    ASSERT_GT(tlsPort_, 0);
    threads_.emplace_back([this] { plain_.listen_after_bind(); });
    threads_.emplace_back([this] { tls_->listen_after_bind(); });
    while (!plain_.is_running() || !tls_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // Both servers must be stopped before the joins, since their threads return only after that.
  void TearDown() override {
    plain_.stop();
    tls_->stop();
    for (auto& t : threads_) t.join();
  }

  std::string plainUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(plainPort_) + path; }
  std::string tlsUrl(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tlsPort_) + path; }

  TempDir dir_;
  std::string ca_;
  httplib::Server plain_;
  std::unique_ptr<httplib::SSLServer> tls_;
  int plainPort_ = 0, tlsPort_ = 0;
  std::vector<std::thread> threads_;
  Context bg_ = Context::Background();
};

TEST_F(HttpsTest, ACaFileIsTrustedBesidesTheSystemRootsWithoutWeakeningVerification) {
  auto untrusted = HttpClient().Get(bg_, tlsUrl("/secure"), {}, 100);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().HasKind(ErrorKind::Network)) << untrusted.error().message();

  auto trusted = HttpClient(HttpClient::Options{.CaFile = ca_}).Get(bg_, tlsUrl("/secure"), {}, 100);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->Body, bytes("secure"));

  // A CA file of another authority does not make this server trusted.
  TestCa other(dir_.path(), "other");
  auto wrongCa = HttpClient(HttpClient::Options{.CaFile = other.certFile()}).Get(bg_, tlsUrl("/secure"), {}, 100);
  ASSERT_FALSE(wrongCa);
  EXPECT_TRUE(wrongCa.error().HasKind(ErrorKind::Network)) << wrongCa.error().message();

  // A CA file that cannot be used is an error of every request, never a silent fallback.
  const std::string notPem = dir_.Path("not-a-certificate.pem");
  {
    std::FILE* f = std::fopen(notPem.c_str(), "w");
    std::fputs("hello\n", f);
    std::fclose(f);
  }
  for (const std::string& bad : {dir_.Path("missing.pem"), notPem}) {
    SCOPED_TRACE(bad);
    auto r = HttpClient(HttpClient::Options{.CaFile = bad}).Get(bg_, tlsUrl("/secure"), {}, 100);
    ASSERT_FALSE(r);
    // The message must name the unusable file. That tells this error from an ordinary failed
    // verification, which the untrusted case above also produces.
    EXPECT_NE(r.error().message().find(bad), std::string::npos) << r.error().message();
  }
}

TEST_F(HttpsTest, RefusesARedirectFromHttpsToHttp) {
  HttpClient client(HttpClient::Options{.CaFile = ca_});
  auto up = client.Get(bg_, tlsUrl("/to-https"), {}, 100);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Body, bytes("secure"));

  auto down = client.Get(bg_, tlsUrl("/to-http"), {}, 100);
  ASSERT_FALSE(down) << "followed to " << std::string(down->Body.begin(), down->Body.end());
  // Naming the refused target shows that the client rejected this redirect and didn't fail for
  // some other reason.
  EXPECT_NE(down.error().message().find(plainUrl("/plain")), std::string::npos) << down.error().message();

  // Plain http may still move to https.
  plain_.Get("/up", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(tlsUrl("/secure")); });
  auto fromPlain = client.Get(bg_, plainUrl("/up"), {}, 100);
  ASSERT_TRUE(fromPlain) << fromPlain.error().message();
  EXPECT_EQ(fromPlain->Body, bytes("secure"));

  // Begun in plain http on this machine, a later hop from https may not go to plain http on
  // another (a documentation address that nothing answers).
  tls_->Get("/away", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://192.0.2.1:9/x"); });
  plain_.Get("/up-then-away", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(tlsUrl("/away")); });
  // The short connection time-out bounds the wait if a client did follow the last hop.
  HttpClient quick(HttpClient::Options{.ConnectTimeout = 2s, .CaFile = ca_});
  auto away = quick.Get(bg_, plainUrl("/up-then-away"), {}, 100);
  ASSERT_FALSE(away);
  // An attempt to connect that failed would be a network error. Its absence, with the refusal text
  // below, shows that the redirect was turned down before any connection was tried.
  EXPECT_FALSE(away.error().HasKind(ErrorKind::Network)) << away.error().message();
  EXPECT_NE(away.error().message().find("redirection refusée vers \"http://192.0.2.1:9/x\""), std::string::npos)
      << away.error().message();
}

}  // namespace
}  // namespace et
