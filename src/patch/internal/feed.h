// The feed client's one request: a GET of a key under the update store's addresses. Safe for
// concurrent use (the download workers call it at once); cancelling `ctx` aborts the request,
// body included.
//
// The store may have several hosts (Updater::Feed and Mirrors, internal/store_hosts.h): one
// request tries them in the order their standing gives until one serves a body, and moves on
// from a host that fails (no connection, TLS, any status but 200, a stall, a body over the
// limit, one that does not match the hash its key names, or one the caller's check refuses).
// Every object goes the same way: a body refused counts against the host that served it, which
// is set aside, and the object is asked of another host. With one host a request is one GET, as
// it always was.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/core/context.h"
#include "base/net/http.h"
#include "patch/internal/store_hosts.h"
#include "patch/updater.h"

namespace et::patch {

// The Updater's client, or the default client without time-out.
HttpClient& client(const Updater& u);
// The caller's check of a whole body (its form, what it names), for objects whose key names no
// hash of their bytes: a body it refuses counts against the host that served it.
using BodyCheck = std::function<Status(std::span<const uint8_t>)>;

// One GET of `key`; at most `limit` bytes of body, which `check` (if any) accepts; any status
// but 200 is an error of kind HttpStatus carrying the status ("KEY : HTTP 404"). With several
// hosts, the error is that of the first host that answered with a status, else the first host's.
Result<Bytes> get(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
                  const BodyCheck& check = {});
// The same with the body handed to `sink` as it arrives instead of kept; a body over `limit`
// stops with the same error as get's. A host that fails before any byte reached the sink is
// left for the next; once the sink has bytes, the failure is returned and the caller starts
// again through fromAnyHost (the next request goes to another host first). A sink that refuses
// the body with an error of kind Corrupt counts against the host that served it; one whose
// refusal comes after the body was whole does so when the caller asks again.
Status getTo(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
             const HttpClient::BodySink& sink);
// Runs `attempt` (a getTo and the caller's check of what it received) until it succeeds, at most
// once per host: after a body refused (Corrupt) or broken off (Network), or a status other than
// 404 (which every host gave), the next attempt goes to another host first. Any other error,
// the cancellation among them, ends it.
Status fromAnyHost(const Updater& u, const Context& ctx, const std::function<Status()>& attempt);
// One GET of `key` from host `host` alone (see hostsOf), its outcome recorded.
Result<Bytes> getFrom(const Updater& u, const Context& ctx, size_t host, const std::string& key, int64_t limit);

// Where an Updater keeps its hosts' standing, shared by its copies.
struct HostsSlot {
  std::atomic<std::shared_ptr<StoreHosts>> P;
};

// The engine's way to an Updater's private state.
struct UpdaterAccess {
  static HostsSlot& Hosts(const Updater& u) { return *u.hosts_; }
};

// The Updater's hosts: the feed, then the mirrors.
std::shared_ptr<StoreHosts> hostsOf(const Updater& u);
// Tells OnNotice about a change of standing, with several hosts only.
void notice(const Updater& u, const StoreHosts& hosts, size_t host, StoreHosts::Change c, const Error& why);

// Base-36 text of a non-negative number ("0"-"9" then "a"-"z"), for the cache-defeating query.
std::string Base36(uint64_t n);

}  // namespace et::patch
