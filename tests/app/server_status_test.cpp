/*
 * Checks how a status reply becomes the player count and the server state shown in the view.
 * Parsing and URL building are tested directly on strings. The rest runs against a real HTTP
 * server on the loopback address: a test sets the answer, points the app at the server's URL, runs
 * a check and reads the result from the view. The server's request log then shows which paths were
 * asked for and how often.
 */
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/server_status.h"
#include "app_fixture.h"

namespace et {
namespace {

using namespace std::chrono_literals;

TEST(ServerStatus, ReadsTheFirstValueOfTheReply) {
  // These 5000 spaces push the closing brace past the 4096 byte limit, so the reply counts as cut
  // off although its gameServer part comes early.
  const std::string pad(5000, ' ');
  // A reply of exactly `n` bytes whose value ends with its last byte.
  auto sized = [](size_t n) {
    // The head is 8 bytes and the tail 43, so sized(4096) holds 4045 filler characters. A size
    // below 51 would wrap the unsigned subtraction.
    const std::string head = R"({"pad":")", tail = R"(","gameServer":{"online":true,"players":3}})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  // Keys match in any letter case, a missing count reads as 0, and bytes after the first complete
  // value are ignored. Braces inside a string do not end that value.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {R"({"gameServer":{"online":true,"players":42}})", 42},
      {R"({"gameServer":{"online":false,"players":42}})", std::nullopt},
      {R"({"GAMESERVER":{"Online":true}})", 0},
      {R"({"gameServer":{"online":true,"players":4.5}})", std::nullopt},
      {R"({"gameServer":{"online":true,"players":"42"}})", std::nullopt},
      {R"({"gameServer":{"online":"true","players":42}})", std::nullopt},
      {R"({"gameServer":{"online":true,"players":7}} trailing bytes {)", 7},
      {R"( {"note":"} {","gameServer":{"online":true,"players":1}})", 1},
      {R"({"gameServer":{"online":true,"players":7},"pad":")" + pad + R"("})", std::nullopt},
      {sized(4096), 3},
      {sized(4097), std::nullopt},
      {"[]", std::nullopt},
      // A count outside 0 to 2^31-1 makes the reply malformed.
      {R"({"gameServer":{"online":true,"players":-5}})", std::nullopt},
      {R"({"gameServer":{"online":true,"players":-1}})", std::nullopt},
      {R"({"gameServer":{"online":true,"players":2147483647}})", 2147483647},
      {R"({"gameServer":{"online":true,"players":2147483648}})", std::nullopt},
      {R"({"gameServer":{"online":true,"players":0}})", 0},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [body, players] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(PlayersOnline(body), players);
  }
}

TEST(ServerStatus, EndpointDropsOneTrailingSlash) {
  EXPECT_EQ(StatusURL("https://acc.example"), "https://acc.example/v1/status");
  EXPECT_EQ(StatusURL("https://acc.example/"), "https://acc.example/v1/status");
  EXPECT_EQ(StatusURL("https://acc.example/a//"), "https://acc.example/a//v1/status");
}

// An account server on 127.0.0.1 whose status reply the test sets.
class StatusServer {
 public:
  StatusServer() {
    // The handler holds the lock through its delay, so Answer and Paths block until a slow reply
    // has been prepared. The redirect returns before the delay and the set status apply, and both
    // of its requests are logged.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      if (req.path == "/moved/v1/status") {
        res.set_redirect("/v1/status");
        return;
      }
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts means the port is known by the time URL is first called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop makes the listening call return; without it the join would wait forever.
  ~StatusServer() {
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delay_ = delay;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> paths_;
};

class ServerCheck : public AppTest {
 public:
  std::pair<std::string, int64_t> Check(const std::string& account) {
    {
      AppProbe(*app_).setAccount(account);
    }
    // The check finishes before it returns, so the view read next already holds its outcome.
    AppProbe(*app_).checkServer();
    et::View v = app_->View();
    return {v.Server, v.Players};
  }
  StatusServer status_;
};

TEST_F(ServerCheck, OutcomeOfEachReply) {
  Attached();
  const std::string online = R"({"gameServer":{"online":true,"players":42}})";
  struct Case {
    const char* Name;
    int Status;
    std::string Body;
    std::string Account;
    std::string Server;
    int64_t Players;
  };
  // The same online body goes with the 204, 404 and 500 answers, so only the status can turn those
  // offline. An empty account URL gives "unknown" rather than "offline", as there is no server to
  // ask.
  const std::vector<Case> cases = {
      {"online", 200, online, status_.URL(), "online", 42},
      {"trailing slash", 200, online, status_.URL("/"), "online", 42},
      {"redirect followed", 200, online, status_.URL("/moved"), "online", 42},
      {"no content", 204, online, status_.URL(), "offline", 0},
      {"not found", 404, online, status_.URL(), "offline", 0},
      {"server error", 500, online, status_.URL(), "offline", 0},
      {"offline", 200, R"({"gameServer":{"online":false,"players":42}})", status_.URL(), "offline", 0},
      {"not a URL", 200, online, "acc.example", "offline", 0},
      {"nobody listening", 200, online, "http://127.0.0.1:1", "offline", 0},
      {"no account URL", 200, online, "", "unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    status_.Answer(c.Status, c.Body);
    host_.clear();
    EXPECT_EQ(Check(c.Account), std::pair(c.Server, c.Players));
    // The events were cleared before this check, so one event is expected even when two cases in a
    // row end in the same state.
    EXPECT_EQ(host_.events().size(), 1u) << "every check emits the view";
  }
  // A trailing slash kept in the account URL would show up here as "//v1/status".
  for (const auto& p : status_.Paths()) EXPECT_TRUE(p == "/v1/status" || p == "/moved/v1/status") << p;
}

TEST_F(ServerCheck, SlowServerIsOfflineAfterThreeSeconds) {
  Attached();
  // The body alone would read as online with 1 player, so only the 3500 ms delay can make the
  // result offline.
  status_.Answer(200, R"({"gameServer":{"online":true,"players":1}})", 3500ms);
  EXPECT_EQ(Check(status_.URL()), std::pair(std::string("offline"), int64_t{0}));
}

TEST_F(ServerCheck, WatchChecksAtOnceAndStopsWithTheHostContext) {
  status_.Answer(200, R"({"gameServer":{"online":true,"players":5}})");
  host::FakeHost host;
  host::HostContext hc{Context::Background().Child(), &host};
  AppProbe(Make()).attach(hc);
  {
    AppProbe(*app_).setAccount(status_.URL());
  }
  // The watch blocks its caller until the context ends, hence its own thread. The account is set
  // beforehand so that the first check reaches the server.
  std::thread watch([&] { AppProbe(*app_).watchServer(); });
  ASSERT_TRUE(host.WaitUntil([](const auto& ops) { return !ops.empty(); }));
  EXPECT_EQ(Decode(host.events().at(0)).Server, "online");
  hc.Ctx.Cancel();
  watch.join();
  // One request in all: the cancel ended the watch before a second check.
  EXPECT_EQ(status_.Paths().size(), 1u);
}

}  // namespace
}  // namespace et
