// The HTTP client's cancellation and time-outs against a server that stops answering, on every
// system (the Windows client cancels in its own way: tested under Wine too).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http.h"
#include "support/loopback_http_server.h"

namespace et {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kDripBytes = 100;

// A server on 127.0.0.1 whose answers stall until the test releases them.
class HttpCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& http = server_.Http;
    http.new_task_queue = [] { return new httplib::ThreadPool(8); };
    http.set_tcp_nodelay(true);
    http.set_keep_alive_timeout(1);  // the server's stop waits for idle connections
    http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      server_.Stall();
      res.set_content("late", "text/plain");
    });
    // 1000 bytes, then the rest of the body once released.
    http.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(std::string(1000, 'a').data(), 1000);
        server_.Stall();
        if (offset < 100000) return sink.write(std::string(100000, 'b').data(), 100000);
        sink.done();
        return true;
      });
    });
    http.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
      hits_++;
      res.set_content("counted", "text/plain");
    });
    // kDripBytes bytes, one every 20 ms: never silent, yet far below any useful speed.
    http.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= kDripBytes) {
          sink.done();
          return true;
        }
        if (offset > 0) std::this_thread::sleep_for(20ms);
        return sink.write("d", 1);
      });
    });
    // Redirects from this plain-http host: to itself, to plain http elsewhere (a documentation
    // address that nothing answers), and to itself on the way there.
    http.Get("/to-self", [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("/count")); });
    http.Get("/to-elsewhere", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://192.0.2.1:9/count");
    });
    http.Get("/via-self", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to-elsewhere"); });
    ASSERT_TRUE(server_.Start());
  }
  // Before the members the handlers use are gone.
  void TearDown() override { server_.Stop(); }

  std::string url(const std::string& path) const { return server_.Url(path); }

  LoopbackHttpServer server_;
  std::atomic<int> hits_{0};
  Context bg_ = Context::Background();
};

TEST_F(HttpCancel, CancellationStopsARequestPromptly) {
  struct Case {
    const char* Name;
    const char* Path;
    bool Sink;
  };
  const Case cases[] = {{"waiting for the response", "/stall", false},
                        {"reading the body", "/slow-body", false},
                        {"handing the body to a sink", "/slow-body", true}};
  std::atomic<bool> returned{false};
  std::atomic<int> lateSinkCalls{0};
  const HttpClient::BodySink sink = [&](std::span<const uint8_t>) -> Status {
    if (returned) lateSinkCalls++;
    return {};
  };
  {
    HttpClient client;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      returned = false;
      Context ctx = bg_.Child();
      std::atomic<Clock::rep> cancelled_at{0};
      std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        cancelled_at = Clock::now().time_since_epoch().count();
        ctx.Cancel();
      });
      auto r = c.Sink ? client.Get(ctx, url(c.Path), {}, 1 << 20, sink) : client.Get(ctx, url(c.Path), {}, 1 << 20);
      returned = true;
      auto at = Clock::now();
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsCancellation(r.error())) << r.error().message();
      EXPECT_TRUE(r.error().Is(ErrCanceled));
      // A wait that is not woken ends with the client's one-second poll, about 850 ms after the
      // cancellation: half that still tells it apart, with room for a loaded machine under a
      // sanitizer.
      EXPECT_LT(at - Clock::time_point(Clock::duration(cancelled_at.load())), 400ms);
    }

    // A deadline is a cancellation too.
    auto start = Clock::now();
    auto r = client.Get(bg_.WithTimeout(150ms), url("/stall"), {}, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 150ms + 400ms);
  }
  // The client is gone; the server now sends the rest of what was asked of it. Nothing of it
  // reaches a sink whose request has returned.
  server_.Release();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lateSinkCalls.load(), 0);

  // Another client is not disturbed by what the cancelled requests left behind.
  auto after = HttpClient().Get(bg_, url("/count"), {}, 100);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->Status, 200);
}

TEST_F(HttpCancel, CancelledContextSendsNothing) {
  Context ctx = bg_.Child();
  ctx.Cancel();
  HttpClient client;
  auto r = client.Get(ctx, url("/count"), {}, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsCancellation(r.error())) << r.error().message();
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(HttpCancel, WholeRequestTimeOutIsANetworkError) {
  HttpClient client(HttpClient::Options{.Timeout = 300ms});
  auto start = Clock::now();
  auto r = client.Get(bg_, url("/stall"), {}, 100);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
  EXPECT_FALSE(IsCancellation(r.error()));
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST_F(HttpCancel, ARequestThatStopsMakingProgressFails) {
  // The outer deadline only keeps a client without a stall time-out from hanging the test.
  HttpClient client(HttpClient::Options{.StallTimeout = 400ms});
  for (const char* path : {"/stall", "/slow-body"}) {
    SCOPED_TRACE(path);
    auto start = Clock::now();
    auto r = client.Get(bg_.WithTimeout(5s), url(path), {}, 1 << 20);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
    EXPECT_FALSE(IsCancellation(r.error())) << r.error().message();
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(SpeedFloor, CutsWhatAveragesBelowTheFloorOverAWholeWindow) {
  const auto t0 = Clock::time_point{};
  // 100 bytes per second over 10 s windows: 1000 bytes in any 10 s.
  struct Step {
    Clock::duration At;
    int64_t Total;
    bool TooSlow;
  };
  const struct {
    const char* Name;
    std::vector<Step> Steps;
  } cases[] = {
      {"nothing is judged before a whole window", {{1s, 0, false}, {9900ms, 0, false}, {10s, 0, true}}},
      {"exactly the floor holds", {{5s, 500, false}, {10s, 1000, false}, {20s, 2000, false}}},
      {"a drip is cut", {{2s, 1, false}, {4s, 2, false}, {10s, 5, true}}},
      {"a fast start does not cover a slow end",
       {{1s, 50000, false}, {10s, 50000, false}, {12s, 50010, true}}},
      {"bursts that keep the average hold", {{1s, 1200, false}, {11s, 2400, false}, {21s, 3600, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SpeedFloor floor(100, 10s, t0);
    for (const Step& s : c.Steps) EXPECT_EQ(floor.TooSlow(s.Total, t0 + s.At), s.TooSlow) << "at " << s.At.count();
  }
  // A zero floor or window never cuts.
  for (auto [rate, window] : {std::pair<int64_t, std::chrono::milliseconds>{0, 10s}, {100, 0ms}}) {
    SpeedFloor off(rate, window, t0);
    EXPECT_FALSE(off.TooSlow(0, t0 + 1h));
  }
}

TEST_F(HttpCancel, ARequestSlowerThanTheMinimumSpeedFails) {
  // A byte every 20 ms is never a stall; 4 KiB/s over a second it is not.
  HttpClient strict(HttpClient::Options{.MinSpeed = 4096, .MinSpeedWindow = 1s});
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "body");
    auto r = sink ? strict.Get(bg_.WithTimeout(20s), url("/drip"), {}, 1 << 20, [](std::span<const uint8_t>) { return Status{}; })
                  : strict.Get(bg_.WithTimeout(20s), url("/drip"), {}, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
    EXPECT_FALSE(IsCancellation(r.error())) << r.error().message();
    EXPECT_NE(r.error().message().find("moins de 4096 octets/s reçus en 1 s"), std::string::npos) << r.error().message();
  }
  // Under a floor it keeps above (a player's own low speed limit), the same body arrives whole.
  HttpClient lenient(HttpClient::Options{.MinSpeed = 1, .MinSpeedWindow = 1s});
  auto whole = lenient.Get(bg_.WithTimeout(20s), url("/drip"), {}, 1 << 20);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->Body.size(), kDripBytes);
  EXPECT_EQ(HttpClient::MinSpeedUnder(0), HttpClient::kMinSpeed);
  EXPECT_EQ(HttpClient::MinSpeedUnder(1000), 1000);
  EXPECT_EQ(HttpClient::MinSpeedUnder(1 << 20), HttpClient::kMinSpeed);
}

TEST_F(HttpCancel, PlainHttpOnThisMachineIsRedirectedOnlyToHttpsOrThisMachine) {
  // The short connection time-out only bounds a client that would follow to the address.
  HttpClient client(HttpClient::Options{.ConnectTimeout = 2s});
  auto self = client.Get(bg_, url("/to-self"), {}, 100);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->Body, std::vector<uint8_t>({'c', 'o', 'u', 'n', 't', 'e', 'd'}));
  for (const char* path : {"/to-elsewhere", "/via-self"}) {
    SCOPED_TRACE(path);
    auto r = client.Get(bg_.WithTimeout(20s), url(path), {}, 100);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().HasKind(ErrorKind::Network)) << r.error().message();
    EXPECT_NE(r.error().message().find("redirection refusée vers \"http://192.0.2.1:9/count\""), std::string::npos)
        << r.error().message();
  }
}

}  // namespace
}  // namespace et
