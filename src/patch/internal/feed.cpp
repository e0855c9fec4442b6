// The feed client: the patcher's only way to the update store.
#include "patch/internal/feed.h"
#include "base/url_locality.h"

namespace et::patch {

std::string Base36(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  }
  return out;
}

HttpClient& client(const Updater& u) { return u.HTTP ? *u.HTTP : DefaultHttpClient(); }

namespace {

std::string urlOf(const Updater& u, const std::string& key) {
  std::string_view base = u.Feed;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, key);
}

Status statusOf(const std::string& key, int status) {
  if (status == 200) return {};
  std::string_view shown = key;
  if (auto q = shown.find('?'); q != std::string_view::npos) shown = shown.substr(0, q);
  return Fail(Error::WithStatus(fmt::format("{} : HTTP {}", shown, status), status));
}

Error tooLarge(const std::string& key) { return Errorf("{} : réponse trop grande", key); }

}  // namespace

Result<Bytes> get(const Updater& u, const Context& ctx, const std::string& key, int64_t limit) {
  // Nothing is asked of a store reached in plain http across a network.
  if (auto s = RequireTlsUnlessLoopback(u.Feed); !s) return Fail(s.error());
  auto resp = client(u).Get(ctx, urlOf(u, key), {"Cache-Control: no-cache"}, limit);
  if (!resp) return Fail(resp.error());
  if (auto s = statusOf(key, resp->status); !s) return Fail(s.error());
  if (static_cast<int64_t>(resp->body.size()) > limit) return Fail(tooLarge(key));
  return std::move(resp->body);
}

Status getTo(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
             const HttpClient::BodySink& sink) {
  if (auto s = RequireTlsUnlessLoopback(u.Feed); !s) return s;
  int64_t received = 0;
  auto resp = client(u).Get(ctx, urlOf(u, key), {"Cache-Control: no-cache"}, limit,
                            [&](std::span<const uint8_t> piece) -> Status {
                              received += static_cast<int64_t>(piece.size());
                              if (received > limit) return Fail(tooLarge(key));
                              return sink(piece);
                            });
  if (!resp) return Fail(resp.error());
  return statusOf(key, resp->status);
}

}  // namespace et::patch
