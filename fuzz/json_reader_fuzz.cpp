// The JSON reading layer under every document the launcher reads, here in the shape of the
// game server's status reply (an object in an object, a boolean, an integer) and with every
// other field kind the formats use, read from at most the first 4096 bytes as the status
// check does.
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/instant.h"
#include "base/encoding/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace et;
  std::string_view text(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
  auto doc = json::Document::Parse(text);
  if (!doc) return 0;

  bool online = false;
  int64_t players = 0;
  json::ObjectReader server;
  server.Bind("online", &online).Bind("players", &players);

  std::string name;
  int small = 0;
  std::vector<uint8_t> bytes;
  Instant at;
  std::vector<std::string> words;
  std::map<std::string, int64_t> counts;
  std::vector<int64_t> list;
  json::ObjectReader reply;
  reply.Field("gameServer", [&](json::Element e) { return server.Read(e); })
      .Bind("name", &name)
      .Bind("small", &small)
      .Bind("bytes", &bytes)
      .Bind("at", &at)
      .Bind("words", &words)
      .Field("counts", [&](json::Element e) {
        return json::ReadMap<int64_t>(e, &counts, [](json::Element v, int64_t* out) { return json::Read(v, out); });
      })
      .Field("list", [&](json::Element e) {
        return json::ReadList<int64_t>(e, &list, [](json::Element v, int64_t* out) { return json::Read(v, out); });
      });
  if (reply.Read(doc->root())) (void)at.Format();
  return 0;
}
