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
