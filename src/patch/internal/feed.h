// The feed client's one request: a GET of a key under the update store's address. Safe for
// concurrent use (the download workers call it at once); cancelling `ctx` aborts the request,
// body included.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/http.h"
#include "patch/updater.h"

namespace et::patch {

// The Updater's client, or the default client without time-out.
HttpClient& client(const Updater& u);
// One GET of `key` under Feed; at most `limit` bytes of body; any status but 200 is an error of
// kind HttpStatus carrying the status ("KEY : HTTP 404").
Result<Bytes> get(const Updater& u, const Context& ctx, const std::string& key, int64_t limit);
// The same with the body handed to `sink` as it arrives instead of kept; a body over `limit`
// stops with the same error as get's.
Status getTo(const Updater& u, const Context& ctx, const std::string& key, int64_t limit,
             const HttpClient::BodySink& sink);

// Base-36 text of a non-negative number ("0"-"9" then "a"-"z"), for the cache-defeating query.
std::string Base36(uint64_t n);

}  // namespace et::patch
