// Asking every store host for the channel descriptor and keeping the newest.
#include "patch/internal/channel_fetch.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "base/core/mutex.h"
#include "patch/internal/feed.h"

namespace et::patch {
namespace {

// How long the other hosts may still take once one has given a good descriptor.
constexpr auto kGrace = std::chrono::seconds(5);

FetchedChannel open(const Updater& u, Result<Bytes> body) {
  FetchedChannel f;
  if (!body) {
    f.Err = body.error();
    return f;
  }
  auto ch = OpenChannel(*body, u.PublicKey);
  if (!ch) {
    f.Err = ch.error();
    return f;
  }
  f.Body = std::move(*body);
  f.Channel = std::move(*ch);
  if (f.Channel.Channel != u.Channel)
    f.Err = Errorf("canal {} servi à la place de {}", Quote(f.Channel.Channel), Quote(u.Channel));
  return f;
}

}  // namespace

FetchedChannel fetchChannel(const Updater& u, const Context& ctx, const std::string& key) {
  auto hosts = hostsOf(u);
  const size_t n = hosts->bases().size();
  if (n == 1) return open(u, get(u, ctx, key, u.Limits.ChannelBytes));

  Context asking = ctx.Child();
  Mutex mu;
  std::condition_variable cv;
  std::vector<FetchedChannel> got(n);
  std::vector<bool> done(n, false);
  std::vector<bool> late;  // still asking when the grace ran out
  {
    std::vector<std::jthread> askers;
    for (size_t i = 0; i < n; ++i)
      askers.emplace_back([&, i] {
        auto body = getFrom(u, asking, i, key, u.Limits.ChannelBytes);
        const bool served = body.has_value();
        FetchedChannel f = open(u, std::move(body));
        // A descriptor that does not verify, or names another channel, is that host failing.
        if (served && f.Err) notice(u, *hosts, i, hosts->failed(i), f.Err);
        MutexLock lock(mu);
        got[i] = std::move(f);
        done[i] = true;
        cv.notify_all();
      });
    MutexLock lock(mu);
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
      size_t finished = 0;
      bool good = false;
      for (size_t i = 0; i < n; ++i) {
        finished += done[i];
        good = good || (done[i] && !got[i].Err);
      }
      if (finished == n) break;
      if (good && !until) until = std::chrono::steady_clock::now() + kGrace;
      if (until ? lock.waitUntil(cv, *until) == std::cv_status::timeout : (lock.wait(cv), false)) break;
    }
    late.assign(n, false);
    for (size_t i = 0; i < n; ++i) late[i] = !done[i];
    lock.unlock();
    asking.Cancel();
  }  // joins the askers

  size_t best = n;
  for (size_t i = 0; i < n; ++i)
    if (!got[i].Err && (best == n || got[best].Channel.Published < got[i].Channel.Published)) best = i;
  if (best == n) {
    // Nothing usable anywhere: the feed's answer, as with one host, unless the caller cancelled.
    if (ctx.Done()) got[0].Err = ctx.Err();
    return std::move(got[0]);
  }
  for (size_t i = 0; i < n; ++i) {
    if (i == best) continue;
    if (late[i] && !ctx.Done()) {
      notice(u, *hosts, i, hosts->failed(i), Errorf("pas de canal en {} s", kGrace.count()));
    } else if (!got[i].Err && got[i].Channel.Published < got[best].Channel.Published) {
      notice(u, *hosts, i, hosts->failed(i),
             Errorf("canal publié le {}, plus ancien que celui de {} ({})", got[i].Channel.Published.Format(),
                    hosts->bases()[best], got[best].Channel.Published.Format()));
    }
  }
  return std::move(got[best]);
}

}  // namespace et::patch
