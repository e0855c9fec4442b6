// Game-server status: the account_ server's status endpoint, checked at start, every 30 seconds,
// and after each channel fetch; the outcome goes to Server and Players of the view.
#include <cstdint>
#include <string_view>

#include "app/app.h"
#include "app/server_status.h"
#include "base/encoding/json.h"

namespace et {
namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(3);
constexpr auto kWatchPeriod = std::chrono::seconds(30);

}  // namespace

std::string StatusURL(std::string_view account_) {
  if (!account_.empty() && account_.back() == '/') account_.remove_suffix(1);
  return std::string(account_) + "/v1/status";
}

bool PlayerCountInRange(int64_t players) { return players >= 0 && players <= INT32_MAX; }

std::optional<int64_t> PlayersOnline(std::string_view body) {
  if (body.size() > kStatusReadLimit) body = body.substr(0, kStatusReadLimit);
  // One value is read; whatever follows it is ignored. Only an object can say "online".
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || body[start] != '{') return std::nullopt;
  int depth = 0;
  bool inString = false, escaped = false;
  size_t end = std::string_view::npos;
  for (size_t i = start; i < body.size() && end == std::string_view::npos; ++i) {
    char c = body[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) end = i + 1;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;  // cut off by the limit
  auto doc = json::Document::Parse(body.substr(start, end - start));
  if (!doc) return std::nullopt;
  bool online = false;
  int64_t players = 0;
  json::ObjectReader server;
  server.Bind("online", &online).Bind("players", &players);
  json::ObjectReader reply;
  reply.Field("gameServer", [&server](json::Element e) { return server.Read(e); });
  if (!reply.Read(doc->root()) || !online) return std::nullopt;
  if (!PlayerCountInRange(players)) return std::nullopt;
  return players;
}

void App::checkServer() {
  std::string url;
  {
    MutexLock lock(mu_);
    url = account_;
  }
  std::string server = "unknown";
  int64_t players = 0;
  if (!url.empty()) {
    server = "offline";
    Context check = lifetime_.WithTimeout(kCheckTimeout);
    auto resp = statusClient_.Get(check, StatusURL(url), {}, kStatusReadLimit);
    if (resp && resp->Status == 200) {
      std::string_view body(reinterpret_cast<const char*>(resp->Body.data()), resp->Body.size());
      if (auto n = PlayersOnline(body)) {
        server = "online";
        players = *n;
      }
    }
    check.Cancel();
  }
  set([&](et::View& v) {
    v.Server = server;
    v.Players = players;
  });
}

void App::watchServer() {
  auto next = Clock::now();
  do {
    checkServer();
    next += kWatchPeriod;
    // A check that took longer than a period is followed by the next one at once.
    if (next < Clock::now()) next = Clock::now();
  } while (!lifetime_.WaitFor(next - Clock::now()));
}

}  // namespace et
