// Update, space step: before the assembly writes the first staging byte, the rebuild must fit on
// the game folder's file system; when it does not, the update stops having downloaded no chunk.
#include "patch/internal/space.h"

#include <algorithm>

#include "patch/internal/state_folder.h"
#include "patch/internal/update_run.h"

namespace et::patch {

namespace {

int64_t roundUp(int64_t n, int64_t block) { return block > 1 ? (n + block - 1) / block * block : n; }

}  // namespace

int64_t SpaceNeeded(const SpacePlan& plan, int64_t block) {
  int64_t staging = 0;
  for (const StagedFile& f : plan.staged) {
    int64_t whole = roundUp(f.size, block);
    staging += whole - std::clamp<int64_t>(f.held, 0, whole);
  }
  // The peak is either the end of the download or the moment the record is written, whichever
  // holds more: what the renames gave back offsets the record, never the staging files.
  int64_t atCommit = roundUp(plan.commitWrites, block) - plan.freedAtCommit;
  return staging + std::max<int64_t>(0, atCommit);
}

int64_t StateRecordBytes(int64_t files, int64_t pathBytes) {
  // Per file: its path quoted and escaped, size, time and hash with the record's layout (about
  // 140 bytes); the head of the record with version, channel and arguments stays under 4 KiB.
  return 4096 + files * 192 + pathBytes * 2;
}

Status checkSpace(UpdateRun& run) {
  // Nothing to download: the commit alone runs as it always did, even on a full disk.
  if (run.rebuild.empty()) return {};
  auto disk = run.game.Space();
  // A file system that cannot tell is left to the writes themselves, which fail cleanly.
  if (!disk) return {};
  SpacePlan plan;
  plan.staged.reserve(run.rebuild.size());
  int64_t pathBytes = 0;
  for (const File* f : run.rebuild) {
    StagedFile s{f->Size, 0};
    if (auto in = run.game.Lstat(StateFolder::StagingRel(f->Path)); in && in->regular) s.held = in->allocated;
    if (auto old = run.game.Lstat(f->Path); old && old->regular) plan.freedAtCommit += old->allocated;
    plan.staged.push_back(s);
  }
  for (const File& f : run.manifest.Files) pathBytes += static_cast<int64_t>(f.Path.size());
  if (auto m = run.game.Lstat(StateFolder::Rel(StateFolder::kManifest)); m && m->regular)
    plan.freedAtCommit += m->allocated;
  plan.commitWrites = StateRecordBytes(static_cast<int64_t>(run.manifest.Files.size()), pathBytes);

  int64_t needed = SpaceNeeded(plan, disk->block);
  if (needed <= disk->available) return {};
  return Fail(Error::WithShortfall(fmt::format("espace disque insuffisant dans {} : {} octets nécessaires, {} disponibles",
                                               run.u.Dir, needed, disk->available),
                                   SpaceShortfall{needed, disk->available, run.u.Dir}));
}

}  // namespace et::patch
