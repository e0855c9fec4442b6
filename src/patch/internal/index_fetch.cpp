#include "patch/internal/index_fetch.h"

#include <string_view>

#include "release/packed_text.h"
#include "patch/internal/feed.h"

namespace et::patch {
namespace {

Result<DeltaIndex> decode(std::span<const uint8_t> text, const Digest& manifest, int64_t limit) {
  std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  return DecodeDeltaIndex(view, manifest, DeltaIndexLimits{.max_bytes = limit});
}

}  // namespace

Result<DeltaIndex> fetchDeltaIndex(const Updater& u, const Context& ctx, const Digest& manifest) {
  const int64_t limit = u.Limits.DeltaIndexBytes;
  if (auto packed = get(u, ctx, PackedDeltaIndexKey(manifest), limit)) {
    auto text = UnpackText(*packed, {}, limit);
    if (text) {
      if (auto index = decode(*text, manifest, limit)) return index;
    }
  }
  if (ctx.Done()) return Fail(ctx.Err());
  auto body = get(u, ctx, DeltaIndexKey(manifest), limit);
  if (!body) return Fail(body.error());
  return decode(*body, manifest, limit);
}

IndexFetch::IndexFetch(const Updater& u, const Context& ctx, const Digest& manifest)
    : ctx_(ctx.Child()), result_(Fail(Error())) {
  thread_ = std::jthread([this, &u, manifest] { result_ = fetchDeltaIndex(u, ctx_, manifest); });
}

IndexFetch::~IndexFetch() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

Result<DeltaIndex> IndexFetch::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

}  // namespace et::patch
