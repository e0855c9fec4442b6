// The texts that travel between the page's bridge and the Windows host over the web view's one
// message channel (bridge_script.h, BridgeTransport::WebMessages). Decoding is strict: the page
// is not trusted to send well-formed calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace et::host::win32 {

// The longest message read from the page; a longer one is dropped unread.
inline constexpr size_t kMaxPageMessage = 1 << 20;

struct PageCall {
  int64_t Id = 0;
  std::string Method;
  std::string Args = "[]";  // JSON array text
};

// What the page posted: a call, a request to move the window, or nothing we know (nullopt).
struct PageMessage {
  std::optional<PageCall> Call;
  bool Drag = false;
};

// `text` is the string the page passed to postMessage.
std::optional<PageMessage> DecodePageMessage(std::string_view text);

// {"id": N, "ok": "<result JSON text>"} or {"id": N, "error": "<message>"}.
std::string EncodeReply(int64_t id, const Result<std::string>& result);
// {"event": NAME, "args": "<JSON array text>"}.
std::string EncodeEvent(std::string_view name, std::string_view args);

}  // namespace et::host::win32
