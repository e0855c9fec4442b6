// The feed client: the patcher's only way to the update store.
#include "patch/internal/feed.h"

#include <optional>

#include "base/net/url_locality.h"
#include "release/channel.h"
#include "release/delta_index.h"
#include "release/hash.h"
#include "release/manifest.h"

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

std::shared_ptr<HostsSlot> NewHostsSlot() { return std::make_shared<HostsSlot>(); }

HttpClient& client(const Updater& u) { return u.HTTP ? *u.HTTP : DefaultHttpClient(); }

std::shared_ptr<StoreHosts> hostsOf(const Updater& u) {
  auto same = [&u](const std::vector<std::string>& b) {
    return b.size() == u.Mirrors.size() + 1 && b[0] == u.Feed && std::equal(u.Mirrors.begin(), u.Mirrors.end(), b.begin() + 1);
  };
  auto cur = UpdaterAccess::Hosts(u).P.load();
  if (cur && same(cur->bases())) return cur;
  std::vector<std::string> bases{u.Feed};
  bases.insert(bases.end(), u.Mirrors.begin(), u.Mirrors.end());
  auto made = std::make_shared<StoreHosts>(std::move(bases), u.Limits.HostPause, u.Limits.HostStall);
  // Two first requests at once may each make one; either serves.
  UpdaterAccess::Hosts(u).P.store(made);
  return made;
}

void notice(const Updater& u, const StoreHosts& hosts, size_t host, StoreHosts::Change c, const Error& why) {
  if (!u.OnNotice || hosts.bases().size() < 2 || c == StoreHosts::Change::None) return;
  const std::string& base = hosts.bases()[host];
  if (c == StoreHosts::Change::Back) {
    u.OnNotice(fmt::format("hôte {} de nouveau utilisé", base));
    return;
  }
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(hosts.pauseOf(host)).count();
  u.OnNotice(fmt::format("hôte {} écarté pour {:.1f} s : {}", base, static_cast<double>(pause) / 1000, why.message()));
}

namespace {

std::string urlOf(std::string_view base, const std::string& key) {
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, key);
}

Status statusOf(const std::string& key, int status) {
  if (status == 200) return {};
  std::string_view shown = key;
  if (auto q = shown.find('?'); q != std::string_view::npos) shown = shown.substr(0, q);
  return Fail(Error::WithStatus(fmt::format("{} : HTTP {}", shown, status), status));
}

Error tooLarge(const std::string& key) { return Error::New(fmt::format("{} : réponse trop grande", key), ErrorKind::Corrupt); }
Error altered(const std::string& key) { return Error::New(fmt::format("{} : contenu altéré", key), ErrorKind::Corrupt); }
// Why a host is set aside for a body its caller refused.
Error refusal(const std::string& key, const Error& why) { return Errorf("{} : contenu refusé : {}", key, why.message()); }

// The hash an object's key names as the hash of its bytes: manifests, launcher executables and
// deltas. Chunks are named by their decoded content, which only the caller checks.
std::optional<Digest> ownHash(const std::string& key) {
  const size_t slash = key.rfind('/');
  if (slash == std::string::npos || key.size() < slash + 1 + 64) return std::nullopt;
  auto d = Digest::FromHex(std::string_view(key).substr(slash + 1, 64));
  if (!d) return std::nullopt;
  const std::string hex = d->Hex();
  if (key == ManifestKey(hex) || key == LauncherKey(hex) || key == DeltaKey(*d)) return d;
  return std::nullopt;
}

// A body that nothing here can check, asked again soon, tells that the caller refused it.
bool remembered(const std::string& key, const std::optional<Digest>& own, const BodyCheck& check = {}) {
  return !own && !check && key.find('?') == std::string::npos;
}

// Of the errors of several hosts, one that answered says most about the object.
void keep(Error& chosen, const Error& e) {
  if (!chosen || (chosen.code() != ErrorKind::HttpStatus && e.code() == ErrorKind::HttpStatus)) chosen = e;
}

// Hosts that answered 404 to one request. An object that every host lacks is simply missing (a
// release without deltas has no delta index); only when another host serves it do those that
// lack it count as failing.
class Lacking {
 public:
  bool add(size_t host, const Error& e) {
    if (e.code() != ErrorKind::HttpStatus || e.status() != 404) return false;
    hosts_.emplace_back(host, e);
    return true;
  }
  void served(const Updater& u, StoreHosts& hosts) {
    for (const auto& [h, e] : hosts_) notice(u, hosts, h, hosts.failed(h), e);
  }

 private:
  std::vector<std::pair<size_t, Error>> hosts_;
};

// A request's own context and its place under the watch, with several hosts.
class Watched {
 public:
  Watched(StoreHosts& hosts, size_t host, const Context& ctx)
      : hosts_(hosts), ctx_(ctx.Child()), id_(hosts.started(host, ctx_)) {}
  ~Watched() { (void)end(); }
  const Context& ctx() const { return ctx_; }
  void arrived() { hosts_.arrived(id_); }
  // The error for a request that the watch cut, or `e`.
  Error verdict(const std::string& key, const Error& e) {
    if (!end()) return e;
    return Error::New(fmt::format("{} : rien reçu depuis {} s", key,
                                  std::chrono::duration_cast<std::chrono::seconds>(hosts_.stall()).count()),
                      ErrorKind::Network);
  }

 private:
  bool end() {
    if (!ended_) cut_ = hosts_.ended(id_);
    ended_ = true;
    return cut_;
  }
  StoreHosts& hosts_;
  Context ctx_;
  uint64_t id_;
  bool ended_ = false, cut_ = false;
};

Result<Bytes> askOne(const Updater& u, const Context& ctx, StoreHosts& hosts, size_t host, const std::string& key,
                     int64_t limit, const std::optional<Digest>& own) {
  const std::string& base = hosts.bases()[host];
  // Nothing is asked of a store reached in plain http across a network.
  if (auto s = RequireTlsUnlessLoopback(base); !s) return Fail(s.error());
  const std::vector<std::string> headers{"Cache-Control: no-cache"};
  Result<HttpResponse> resp;
  if (hosts.stall() == std::chrono::nanoseconds::zero()) {
    resp = client(u).Get(ctx, urlOf(base, key), headers, limit);
  } else {
    Watched w(hosts, host, ctx);
    Bytes body;
    resp = client(u).Get(w.ctx(), urlOf(base, key), headers, limit, [&](std::span<const uint8_t> piece) -> Status {
      w.arrived();
      body.insert(body.end(), piece.begin(), piece.end());
      return {};
    });
    if (!resp) return Fail(w.verdict(key, resp.error()));
    resp->Body = std::move(body);
  }
  if (!resp) return Fail(resp.error());
  if (auto s = statusOf(key, resp->Status); !s) return Fail(s.error());
  if (static_cast<int64_t>(resp->Body.size()) > limit) return Fail(tooLarge(key));
  if (own && DigestOf(resp->Body) != *own) return Fail(altered(key));
  return std::move(resp->Body);
}

// The hosts to ask for `key`, in order. A key asked again soon after a body the caller refused
// sets the host that served it aside, whichever way the body is received.
StoreHosts::Plan planFor(const Updater& u, StoreHosts& hosts, const std::string& key) {
  auto plan = hosts.order(key);
  if (plan.SetAside != SIZE_MAX)
    notice(u, hosts, plan.SetAside, StoreHosts::Change::SetAside, Errorf("{} : contenu refusé", key));
  return plan;
}

}  // namespace

Result<Bytes> getFrom(const Updater& u, const Context& ctx, size_t host, const std::string& key, int64_t limit) {
  auto hosts = hostsOf(u);
  auto got = askOne(u, ctx, *hosts, host, key, limit, std::nullopt);
  if (got)
    notice(u, *hosts, host, hosts->succeeded(host, key, false), {});
  else if (!ctx.Done())
    notice(u, *hosts, host, hosts->failed(host), got.error());
  return got;
}

Result<Bytes> get(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
                  const BodyCheck& check) {
  auto hosts = hostsOf(u);
  auto plan = planFor(u, *hosts, key);
  // With one host there is nowhere else to go: the caller's own check reports a bad body.
  const auto own = plan.Hosts.size() > 1 ? ownHash(key) : std::nullopt;
  Error chosen;
  Lacking lacking;
  for (size_t i : plan.Hosts) {
    auto got = askOne(u, ctx, *hosts, i, key, limit, own);
    if (got && check) {
      if (auto s = check(*got); !s) {
        notice(u, *hosts, i, hosts->failed(i), refusal(key, s.error()));
        keep(chosen, s.error());
        continue;
      }
    }
    if (got) {
      lacking.served(u, *hosts);
      notice(u, *hosts, i, hosts->succeeded(i, key, remembered(key, own, check)), {});
      return got;
    }
    if (ctx.Done()) return got;  // cancelled: no verdict on the host
    if (!lacking.add(i, got.error())) notice(u, *hosts, i, hosts->failed(i), got.error());
    keep(chosen, got.error());
  }
  return Fail(chosen);
}

Status getTo(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
             const HttpClient::BodySink& sink) {
  auto hosts = hostsOf(u);
  auto plan = planFor(u, *hosts, key);
  const auto own = plan.Hosts.size() > 1 ? ownHash(key) : std::nullopt;
  Error chosen;
  Lacking lacking;
  for (size_t i : plan.Hosts) {
    int64_t received = 0;
    bool sinkFailed = false;
    Hasher hash;
    Status st = [&]() -> Status {
      const std::string& base = hosts->bases()[i];
      if (auto s = RequireTlsUnlessLoopback(base); !s) return s;
      std::optional<Watched> w;
      if (hosts->stall() > std::chrono::nanoseconds::zero()) w.emplace(*hosts, i, ctx);
      auto resp = client(u).Get(w ? w->ctx() : ctx, urlOf(base, key), {"Cache-Control: no-cache"}, limit,
                                [&](std::span<const uint8_t> piece) -> Status {
                                  if (w) w->arrived();
                                  received += static_cast<int64_t>(piece.size());
                                  if (received > limit) return Fail(tooLarge(key));
                                  if (own) hash.Update(piece);
                                  Status s = sink(piece);
                                  sinkFailed = !s;
                                  return s;
                                });
      if (!resp) return Fail(w ? w->verdict(key, resp.error()) : resp.error());
      return statusOf(key, resp->Status);
    }();
    if (st && own && hash.FinishDigest() != *own) {
      // The body is with the caller already, whose own check refuses it; the next request of
      // this key goes to another host first.
      notice(u, *hosts, i, hosts->failed(i), altered(key));
      return {};
    }
    if (st) {
      lacking.served(u, *hosts);
      notice(u, *hosts, i, hosts->succeeded(i, key, remembered(key, own)), {});
      return {};
    }
    if (ctx.Done()) return st;
    if (sinkFailed) {
      // The caller refused what this host sent (a local failure is not its doing).
      if (st.error().code() == ErrorKind::Corrupt) notice(u, *hosts, i, hosts->failed(i), refusal(key, st.error()));
      return st;
    }
    if (!lacking.add(i, st.error())) notice(u, *hosts, i, hosts->failed(i), st.error());
    if (received > 0) return st;
    keep(chosen, st.error());
  }
  return Fail(chosen);
}

Status fromAnyHost(const Updater& u, const Context& ctx, const std::function<Status()>& attempt) {
  const size_t tries = hostsOf(u)->bases().size();
  Status got;
  for (size_t k = 0; k < tries; ++k) {
    got = attempt();
    if (got || ctx.Done()) break;
    const Error& e = got.error();
    const bool host = e.code() == ErrorKind::Corrupt || e.code() == ErrorKind::Network ||
                      (e.code() == ErrorKind::HttpStatus && e.status() != 404);
    if (!host) break;
  }
  return got;
}

}  // namespace et::patch
