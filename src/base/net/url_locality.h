// Whether an address may be reached without TLS: plain http only ever goes to this machine.
// Pure (the URL is parsed, nothing is resolved or contacted); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/core/error.h"

namespace et {

// True for a host that names this machine without asking a resolver: an address of 127.0.0.0/8,
// "::1" (with or without brackets), or "localhost" in any letter case.
bool IsLoopbackHost(std::string_view host);

// Accepts an https URL to any host and an http URL to a loopback host; refuses every other
// URL with an error naming it (plain http to another machine, another scheme, no URL at all).
Status RequireTlsUnlessLoopback(const std::string& url);

}  // namespace et
