// The feed client: the patcher's only way to the update store.
#include "base/fs.h"
#include "base/system.h"
#include "base/url_locality.h"
#include "release/hash.h"
#include "patch/feed.h"
#include "patch/state_folder.h"

namespace et {

// FetchChannel returns this beside the decoded descriptor, for either of its two floors: the
// installed state or the last descriptor seen.
const Error ErrRollback = Error::New("le canal publié est plus ancien que la version installée");

namespace {
constexpr int64_t kChannelLimit = 1 << 20;
}

// Digits come out lowest first, so each goes in at the front: 71 gives 'z' (35), then '1', hence
// "1z". Zero needs its own return because the loop would leave the string empty.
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
  // One trailing slash is dropped, so a feed written with or without it gives the same URL.
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, key);
}

Status statusOf(const std::string& key, int status) {
  if (status == 200) return {};
  // The query is cut from the message: a key ending in "?t=1z" is reported without its changing
  // time stamp.
  std::string_view shown = key;
  if (auto q = shown.find('?'); q != std::string_view::npos) shown = shown.substr(0, q);
  return Fail(Errorf("{} : HTTP {}", shown, status));
}

Error tooLarge(const std::string& key) { return Errorf("{} : réponse trop grande", key); }

}  // namespace

Result<Bytes> get(const Updater& u, const Context& ctx, const std::string& key, int64_t limit) {
  // Nothing is asked of a store reached in plain http across a network.
  if (auto s = RequireTlsUnlessLoopback(u.Feed); !s) return Fail(s.error());
  auto resp = client(u).Get(ctx, urlOf(u, key), {"Cache-Control: no-cache"}, limit);
  if (!resp) return Fail(resp.error());
  if (auto s = statusOf(key, resp->status); !s) return Fail(s.error());
  // The limit is inclusive: a body of exactly that many bytes passes.
  if (static_cast<int64_t>(resp->body.size()) > limit) return Fail(tooLarge(key));
  return std::move(resp->body);
}

// The status is checked only after Get returns, so the sink may already hold pieces when this
// fails; callers may keep them only on success.
Status getTo(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
             const HttpClient::BodySink& sink) {
  if (auto s = RequireTlsUnlessLoopback(u.Feed); !s) return s;
  int64_t received = 0;
  auto resp = client(u).Get(ctx, urlOf(u, key), {"Cache-Control: no-cache"}, limit,
                            [&](std::span<const uint8_t> piece) -> Status {
                              // Counted before the hand-over, so the sink never gets more than the
                              // limit: with limit 10 and two pieces of 6, it sees the first and
                              // the second ends the transfer.
                              received += static_cast<int64_t>(piece.size());
                              if (received > limit) return Fail(tooLarge(key));
                              return sink(piece);
                            });
  if (!resp) return Fail(resp.error());
  return statusOf(key, resp->status);
}

std::pair<et::Channel, Error> Updater::FetchChannel(const Context& ctx) const {
  // The clock makes the key differ from one call to the next, so a cache keyed on the URL has no
  // stored answer to give.
  std::string key = ChannelKey(Channel) + "?t=" + Base36(static_cast<uint64_t>(WallClockNanos()));
  auto body = get(*this, ctx, key, kChannelLimit);
  if (!body) return {et::Channel{}, body.error()};
  auto ch = OpenChannel(*body, PublicKey);
  if (!ch) return {et::Channel{}, ch.error()};
  if (ch->Channel != Channel) {
    Error e = Errorf("canal {} servi à la place de {}", Quote(ch->Channel), Quote(Channel));
    return {std::move(*ch), e};
  }
  // This floor holds only within one channel, so changing channel may lead to an older date. An
  // equal date passes, which lets the current release be fetched again.
  if (auto [state, ok] = Installed(); ok && state.Channel == Channel && ch->Published < state.Published)
    return {std::move(*ch), ErrRollback};
  // The last descriptor this channel showed is a floor too, installed or not: otherwise a store
  // could walk the client back from a release it had already seen.
  if (auto [last, ok] = LastChannel(); ok && ch->Published < last.Published) return {std::move(*ch), ErrRollback};
  // Remembering the descriptor is a convenience for the next start; failing to is not an error.
  (void)writeStateFile(*this, "channel.json", *body);
  return {std::move(*ch), Error()};
}

Result<Bytes> Updater::FetchBlob(const Context& ctx, const std::string& key, const Blob& blob) const {
  auto body = get(*this, ctx, key, blob.Size);
  if (!body) return Fail(body.error());
  // A body longer than blob.Size has already failed in get; this catches a shorter one, then
  // compares the hash.
  if (static_cast<int64_t>(body->size()) != blob.Size || Sum(*body) != blob.SHA256)
    return Fail(Errorf("{} : contenu altéré", key));
  return body;
}

}  // namespace et
