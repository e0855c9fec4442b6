// Update, fetchManifest: the manifest, trusted by its hash alone. It goes straight into the state
// folder, where it waits for the commit, hashed as it arrives, and is decoded from there: a large
// manifest's text is then never on the heap, beside its records or the installed manifest's. A
// body of another hash leaves nothing behind.
//
// A store may also hold it packed (release/packed_text.h): made against the installed manifest,
// which an update from the release before already holds, it is a few kilobytes instead of about
// a megabyte per gigabyte of game. The forms are tried from the smallest: the patch against the
// installed manifest, the manifest packed alone, then the document itself; a form the store
// lacks, or one that does not unpack to the signed hash, passes to the next.
#include <optional>

#include "base/files/mapped_file.h"
#include "release/hash.h"
#include "release/packed_text.h"
#include "patch/internal/feed.h"
#include "patch/internal/update_run.h"

namespace et::patch {
namespace {

// Room for a frame's header and checksum above the text it packs: a packed form never needs
// more, whatever it is made against.
constexpr int64_t kPackedSlack = 4096;

bool missing(const Error& e) { return e.code() == ErrorKind::HttpStatus && e.status() == 404; }

// Receives the manifest through `key` into the state folder, checked against its hash: the text
// itself, or (`packed`) a packed form, unpacked against `prefix` on the way.
Status receiveManifest(UpdateRun& run, const std::string& key, bool packed, std::span<const uint8_t> prefix = {}) {
  const Blob& want = run.Channel.Manifest;
  Hasher h;
  return run.state().WriteNewManifest([&](const OsFile& f) -> Status {
    bool wrote = true;
    auto keep = [&](std::span<const uint8_t> piece) {
      h.Update(piece);
      Status s = f.Write(piece);
      wrote = bool(s);
      return s;
    };
    // A packed body that does not unpack is the host's doing, a failed write is not.
    auto refused = [&](Status s) -> Status {
      if (s || !wrote) return s;
      return Fail(Error::New(s.error().message(), ErrorKind::Corrupt));
    };
    Status got;
    if (packed) {
      Unpacker unpack(prefix, run.U.Limits.ManifestBytes, want.Size, keep);
      got = getTo(run.U, run.Ctx, key, want.Size + kPackedSlack,
                  [&](std::span<const uint8_t> piece) { return refused(unpack.Feed(piece)); });
      if (got) got = refused(unpack.Finish());
    } else {
      got = getTo(run.U, run.Ctx, key, run.U.Limits.ManifestBytes, keep);
    }
    if (!got) return got;
    if (h.Finish() != want.SHA256) return Fail(Error::New("manifeste altéré", ErrorKind::Corrupt));
    return {};
  });
}

// The packed forms, smallest first; true once one of them is in the state folder.
Result<bool> receiveSmallest(UpdateRun& run) {
  const Blob& want = run.Channel.Manifest;
  if (want.Size > run.U.Limits.ManifestBytes) return false;
  std::vector<std::pair<std::string, std::optional<MappedFile>>> forms;
  if (run.Installed.Kind == InstalledKind::OtherRelease && !run.Installed.State.Manifest.empty() &&
      want.Size <= kMaxPatchedManifest) {
    // The text that stood installed; a damaged copy only makes the patch fail its hash.
    if (auto base = run.state().MapManifest(); base && static_cast<int64_t>(base->text().size()) <= kMaxPatchedManifest)
      forms.emplace_back(ManifestPatchKey(want.SHA256, run.Installed.State.Manifest), std::move(*base));
  }
  forms.emplace_back(PackedManifestKey(want.SHA256), std::nullopt);
  for (auto& [key, base] : forms) {
    std::span<const uint8_t> prefix;
    if (base) prefix = std::span(reinterpret_cast<const uint8_t*>(base->text().data()), base->text().size());
    // With mirrors, a form whose body was refused is asked again at once: that sets aside the
    // host that served it (feed.h), and another serves it.
    Status got = fromAnyHost(run.U, run.Ctx, [&] { return receiveManifest(run, key, true, prefix); });
    base.reset();  // its pages go before the next form or the decoding
    if (got) return true;
    if (run.Ctx.Done()) return Fail(run.Ctx.Err());
    // A store without packed forms answers 404: nothing worth a line.
    if (!missing(got.error()) && run.U.OnLog) run.U.OnLog(fmt::format("manifeste compact non utilisé : {}", got.error()));
  }
  return false;
}

}  // namespace

Status fetchManifest(UpdateRun& run) {
  const std::string& hash = run.Channel.Manifest.SHA256;
  const StateFolder state = run.state();
  // An update from another release is the one that may use deltas: their index is asked for
  // now, beside the manifest, rather than after the check.
  if (run.Installed.Kind == InstalledKind::OtherRelease && run.U.Limits.DeltaIndexBytes > 0)
    if (auto m = Digest::FromHex(hash)) run.Index = std::make_unique<IndexFetch>(run.U, run.Ctx, *m);
  auto packed = receiveSmallest(run);
  if (!packed) return Fail(packed.error());
  // With mirrors, a body that broke off or failed its hash is asked again: the host that gave
  // it has been set aside, so another serves it.
  if (!*packed) {
    if (auto received = fromAnyHost(run.U, run.Ctx, [&] { return receiveManifest(run, ManifestKey(hash), false); });
        !received)
      return received;
  }
  auto manifest = state.ReadNewManifest();
  Status valid = manifest ? manifest->Validate() : Status(Fail(manifest.error()));
  if (!valid) {
    state.DropNewManifest();
    return valid;
  }
  run.Manifest = std::move(*manifest);
  return {};
}

}  // namespace et::patch
