// What the HTTP client does the same on every platform; the transfer itself is in http_curl.cpp
// (libcurl) or http_winhttp.cpp (WinHTTP).
#include "base/net/http.h"

namespace et {

Result<HttpResponse> HttpClient::Get(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& headers, int64_t limit) {
  return get(ctx, url, headers, limit, nullptr);
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& headers, int64_t limit, const BodySink& sink) {
  return get(ctx, url, headers, limit, &sink);
}

HttpClient& DefaultHttpClient() {
  // Never destroyed: a request still running on a detached thread at exit must not find its
  // pool gone.
  static HttpClient* client = new HttpClient();
  return *client;
}

}  // namespace et

namespace et {

SpeedFloor::SpeedFloor(int64_t bytesPerSecond, std::chrono::milliseconds window, Clock::time_point start)
    : floor_(window.count() > 0 ? std::max<int64_t>(bytesPerSecond, 0) : 0), window_(window) {
  samples_.emplace_back(start, 0);
}

bool SpeedFloor::TooSlow(int64_t total, Clock::time_point now) {
  if (floor_ == 0) return false;
  // A few samples per window are enough: the span measured is then the window plus at most a
  // sixteenth of it.
  if (now - samples_.back().first >= window_ / 16) samples_.emplace_back(now, total);
  const auto from = now - window_;
  while (samples_.size() > 1 && samples_[1].first <= from) samples_.pop_front();
  const auto [at, before] = samples_.front();
  if (at > from) return false;  // not a whole window yet
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count();
  return (total - before) * 1000 < floor_ * span;
}

std::string SpeedFloor::Reason() const {
  return fmt::format("moins de {} octets/s reçus en {:g} s", floor_, static_cast<double>(window_.count()) / 1000);
}

}  // namespace et
