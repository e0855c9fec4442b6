/*
 * Asks the store for the packed index, then for the plain one, decoding inside the body check so
 * that an unreadable body counts against its host. IndexFetch runs this on its own thread; take()
 * joins it and moves the result out.
 */
#include "patch/internal/index_fetch.h"

#include <optional>
#include <string_view>

#include "release/packed_text.h"
#include "patch/internal/feed.h"

namespace et::patch {
namespace {

Result<DeltaIndex> decode(std::span<const uint8_t> text, const Digest& manifest, int64_t limit) {
  std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
  return DecodeDeltaIndex(view, manifest, DeltaIndexLimits{.MaxBytes = limit});
}

}  // namespace

Result<DeltaIndex> fetchDeltaIndex(const Updater& u, const Context& ctx, const Digest& manifest) {
  const int64_t limit = u.Limits.DeltaIndexBytes;
  // Read as each host's body arrives: one that does not read (garbage, another manifest's index)
  // is that host's failure, and the next host is asked for it.
  std::optional<DeltaIndex> index;
  auto reads = [&](bool packed) -> BodyCheck {
    return [&, packed](std::span<const uint8_t> body) -> Status {
      auto got = [&]() -> Result<DeltaIndex> {
        if (!packed) return decode(body, manifest, limit);
        auto text = UnpackText(body, {}, limit);
        if (!text) return Fail(text.error());
        return decode(*text, manifest, limit);
      }();
      if (!got) return Fail(got.error());
      index = std::move(*got);
      return {};
    };
  };
  // A successful get means the check accepted the body, so index is set.
  if (get(u, ctx, PackedDeltaIndexKey(manifest), limit, reads(true))) return std::move(*index);
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto body = get(u, ctx, DeltaIndexKey(manifest), limit, reads(false)); !body) return Fail(body.error());
  return std::move(*index);
}

IndexFetch::IndexFetch(const Updater& u, const Context& ctx, const Digest& manifest)
    : ctx_(ctx.Child()), result_(Fail(Error())) {
  // The manifest hash is copied because the caller's may be gone before the thread reads it; u is
  // held by reference and must outlive the thread.
  thread_ = std::jthread([this, &u, manifest] { result_ = fetchDeltaIndex(u, ctx_, manifest); });
}

IndexFetch::~IndexFetch() {
  // Aborts a request under way, so the join does not wait for the whole download.
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

Result<DeltaIndex> IndexFetch::take() {
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

}  // namespace et::patch
