/*
 * Turns the page's message text into a PageMessage, and replies and events into JSON text. Results
 * and arguments travel as strings that hold JSON, so the receiver parses them a second time.
 */
#include "host/win32/web_messages.h"

#include "base/encoding/json.h"

namespace et::host::win32 {

std::optional<PageMessage> DecodePageMessage(std::string_view text) {
  if (text.size() > kMaxPageMessage) return std::nullopt;
  auto doc = json::Document::Parse(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  PageMessage out;
  PageCall call;
  // Marks a missing id: 0 is a valid one, so PageCall's default would hide the gap.
  call.Id = -1;
  json::ObjectReader reader;
  reader.Bind("id", &call.Id).Bind("method", &call.Method).Bind("args", &call.Args).Bind("drag", &out.Drag);
  if (!reader.Read(doc->root())) return std::nullopt;
  // A drag wins over any call in the same message, whose fields are then ignored.
  if (out.Drag) return out;
  // A call needs its id (to be answered) and a method name; its arguments must be an array.
  if (call.Id < 0 || call.Method.empty()) return std::nullopt;
  // Parsed only to check its shape; the call keeps the text.
  auto args = json::Document::Parse(call.Args);
  if (!args || !args->root().is_array()) return std::nullopt;
  out.Call = std::move(call);
  return out;
}

std::string EncodeReply(int64_t id, const Result<std::string>& result) {
  json::Value::Object reply{{"id", id}};
  if (result) {
    reply.emplace_back("ok", *result);
  } else {
    reply.emplace_back("error", result.error().message());
  }
  return json::WriteCompact(reply);
}

std::string EncodeEvent(std::string_view name, std::string_view args) {
  return json::WriteCompact(json::Value::Object{{"event", std::string(name)}, {"args", std::string(args)}});
}

}  // namespace et::host::win32
