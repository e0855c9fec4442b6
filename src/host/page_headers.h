// The response headers every page file is served with, by either desktop host: its content type
// and a policy that keeps the page on its own origin.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace et::host {

using Header = std::pair<std::string, std::string>;

// Content-Type, Content-Security-Policy, X-Content-Type-Options and Cache-Control for `path`.
std::vector<Header> PageHeaders(std::string_view path);

}  // namespace et::host
