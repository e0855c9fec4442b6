// The Updater's methods: each is a short walk through the inside (internal/), and Update names
// its steps in the order they run; internal/update_run.h says what each one reads and fills in.
#include "patch/updater.h"

#include <algorithm>

#include "base/os/system.h"
#include "release/hash.h"
#include "patch/internal/channel_fetch.h"
#include "patch/internal/feed.h"
#include "patch/internal/state_folder.h"
#include "patch/internal/update_run.h"

namespace et {

const Error ErrRollback = Error::New("le canal publié est plus ancien que la version installée");
const Error ErrFilesInUse =
    Error::New("fichiers du jeu utilisés : fermer le jeu puis relancer la mise à jour", ErrorKind::InUse);
const Error ErrFolderBusy = Error::New("une autre mise à jour de ce dossier de jeu est en cours", ErrorKind::InUse);

std::string FormatBytesUp(int64_t bytes) {
  // Tenths of the unit, rounded up.
  constexpr int64_t kMB = 1'000'000, kGB = 1'000'000'000;
  const bool giga = bytes >= kGB;
  const int64_t tenth = (giga ? kGB : kMB) / 10;
  const int64_t tenths = std::max<int64_t>(1, bytes / tenth + (bytes % tenth != 0));
  return fmt::format("{}.{} {}", tenths / 10, tenths % 10, giga ? "GB" : "MB");
}

std::string NotEnoughSpaceSentence(const SpaceShortfall& s) {
  return fmt::format("Not enough disk space: {} more is needed in {}.", FormatBytesUp(s.Needed - s.Available),
                     s.Folder);
}

std::pair<State, bool> Updater::Installed() const {
  auto game = Folder::Open(Dir, *Files);
  if (!game) return {State{}, false};
  auto state = patch::StateFolder(*game).ReadState();
  if (!state) return {State{}, false};
  return {std::move(*state), true};
}

std::pair<et::Channel, bool> Updater::LastChannel() const {
  auto game = Folder::Open(Dir, *Files);
  if (!game) return {et::Channel{}, false};
  auto data = patch::StateFolder(*game).ReadChannel();
  if (!data) return {et::Channel{}, false};
  auto ch = OpenChannel(*data, PublicKey);
  if (!ch) return {et::Channel{}, false};
  bool same = ch->Channel == Channel;
  return {std::move(*ch), same};
}

bool Updater::UpToDate(const et::Channel& c) const {
  auto [state, ok] = Installed();
  return ok && state.Manifest == c.Manifest.SHA256;
}

std::string_view StageName(Stage s) {
  switch (s) {
    case Stage::Check: return "check";
    case Stage::Download: return "download";
    case Stage::Install: return "install";
  }
  return "";
}

ChannelResult Updater::FetchChannel(const Context& ctx) const {
  std::string key = ChannelKey(Channel) + "?t=" + patch::Base36(static_cast<uint64_t>(WallClockNanos()));
  auto [body, ch, err] = patch::fetchChannel(*this, ctx, key);
  if (err) return {std::move(ch), err};
  if (auto [state, ok] = Installed(); ok && state.Channel == Channel && ch.Published < state.Published)
    return {std::move(ch), ErrRollback};
  // The last descriptor this channel showed is a floor too, installed or not: otherwise a store
  // could walk the client back from a release it had already seen.
  if (auto [last, ok] = LastChannel(); ok && ch.Published < last.Published) return {std::move(ch), ErrRollback};
  // Remembering the descriptor is a convenience for the next start; failing to is not an error.
  if (MkdirAll(Dir, *Files))
    if (auto game = Folder::Open(Dir, *Files)) (void)patch::StateFolder(*game).WriteChannel(body);
  return {std::move(ch), Error()};
}

Result<Bytes> Updater::FetchBlob(const Context& ctx, const std::string& key, const Blob& blob) const {
  auto body = patch::get(*this, ctx, key, blob.Size);
  if (!body) return Fail(body.error());
  if (static_cast<int64_t>(body->size()) != blob.Size || Sum(*body) != blob.SHA256)
    return Fail(Error::New(fmt::format("{} : contenu altéré", key), ErrorKind::Corrupt));
  return body;
}

UpdateResult Updater::Update(const Context& ctx, const et::Channel& channel, bool repair) const {
  using namespace patch;
  UpdateRun run(*this, ctx, channel, repair);
  // Every way out closes the run's files and lets go of the lock: both go with `run`.
  for (auto step : {lockFolder, readInstalled, fetchManifest, check, checkSpace, assemble, download, install})
    if (auto s = step(run); !s) return {run.Report, s.error()};
  return {run.Report, Error()};
}

}  // namespace et
