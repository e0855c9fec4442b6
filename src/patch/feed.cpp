// The feed client: the patcher's only way to the update store.
#include "base/fs.h"
#include "base/system.h"
#include "release/hash.h"
#include "patch/feed.h"
#include "patch/state_folder.h"

namespace et {

const Error ErrRollback = Error::New("le canal publié est plus ancien que la version installée");

namespace {
constexpr int64_t kChannelLimit = 1 << 20;
}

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

Result<Bytes> get(const Updater& u, const Context& ctx, const std::string& key, int64_t limit) {
  std::string_view base = u.Feed;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}/{}", base, key);
  auto resp = client(u).Get(ctx, url, {"Cache-Control: no-cache"}, limit);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    std::string_view shown = key;
    if (auto q = shown.find('?'); q != std::string_view::npos) shown = shown.substr(0, q);
    return Fail(Errorf("{} : HTTP {}", shown, resp->status));
  }
  if (static_cast<int64_t>(resp->body.size()) > limit) return Fail(Errorf("{} : réponse trop grande", key));
  return std::move(resp->body);
}

std::pair<et::Channel, Error> Updater::FetchChannel(const Context& ctx) const {
  std::string key = ChannelKey(Channel) + "?t=" + Base36(static_cast<uint64_t>(WallClockNanos()));
  auto body = get(*this, ctx, key, kChannelLimit);
  if (!body) return {et::Channel{}, body.error()};
  auto ch = OpenChannel(*body, PublicKey);
  if (!ch) return {et::Channel{}, ch.error()};
  if (ch->Channel != Channel) {
    Error e = Errorf("canal {} servi à la place de {}", Quote(ch->Channel), Quote(Channel));
    return {std::move(*ch), e};
  }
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
  if (static_cast<int64_t>(body->size()) != blob.Size || Sum(*body) != blob.SHA256)
    return Fail(Errorf("{} : contenu altéré", key));
  return body;
}

}  // namespace et
