// The HTTP client's cancellation and time-outs against a server that stops answering, on every
// system (the Windows client cancels in its own way: tested under Wine too).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/http.h"
#include "support/loopback_http_server.h"

namespace et {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server on 127.0.0.1 whose answers stall until the test releases them.
class HttpCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& http = server_.http;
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
    const char* name;
    const char* path;
    bool sink;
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
      SCOPED_TRACE(c.name);
      returned = false;
      Context ctx = bg_.Child();
      std::atomic<Clock::rep> cancelled_at{0};
      std::thread canceller([&] {
        std::this_thread::sleep_for(150ms);
        cancelled_at = Clock::now().time_since_epoch().count();
        ctx.Cancel();
      });
      auto r = c.sink ? client.Get(ctx, url(c.path), {}, 1 << 20, sink) : client.Get(ctx, url(c.path), {}, 1 << 20);
      returned = true;
      auto at = Clock::now();
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsCancellation(r.error())) << r.error().message();
      EXPECT_TRUE(r.error().Is(ErrCanceled));
      // Under curl's own 200 ms timer tick, so a wait that is not woken fails most runs; loose
      // enough for a loaded machine under a sanitizer.
      EXPECT_LT(at - Clock::time_point(Clock::duration(cancelled_at.load())), 100ms);
    }

    // A deadline is a cancellation too.
    auto start = Clock::now();
    auto r = client.Get(bg_.WithTimeout(150ms), url("/stall"), {}, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
    EXPECT_LT(Clock::now() - start, 150ms + 150ms);
  }
  // The client is gone; the server now sends the rest of what was asked of it. Nothing of it
  // reaches a sink whose request has returned.
  server_.Release();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lateSinkCalls.load(), 0);

  // Another client is not disturbed by what the cancelled requests left behind.
  auto after = HttpClient().Get(bg_, url("/count"), {}, 100);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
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
  HttpClient client(HttpClient::Options{.timeout = 300ms});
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
  HttpClient client(HttpClient::Options{.stallTimeout = 400ms});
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

}  // namespace
}  // namespace et
