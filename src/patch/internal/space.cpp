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
  for (const StagedFile& f : plan.Staged) {
    int64_t whole = roundUp(f.Size, block);
    staging += whole - std::clamp<int64_t>(f.Held, 0, whole);
  }
  // The peak is either the end of the download or the moment the record is written, whichever
  // holds more: what the renames gave back offsets the record, never the staging files.
  int64_t atCommit = roundUp(plan.CommitWrites, block) - plan.FreedAtCommit;
  return staging + std::max<int64_t>(0, atCommit);
}

int64_t StateRecordBytes(int64_t files, int64_t pathBytes) {
  // Per file: its path quoted and escaped, size, time and hash with the record's layout (about
  // 140 bytes); the head of the record with version, channel and arguments stays under 4 KiB.
  return 4096 + files * 192 + pathBytes * 2;
}

Status checkSpace(UpdateRun& run) {
  // Nothing to download: the commit alone runs as it always did, even on a full disk.
  if (run.Rebuild.empty()) return {};
  auto disk = run.Game.Space();
  // A file system that cannot tell is left to the writes themselves, which fail cleanly.
  if (!disk) return {};
  SpacePlan plan;
  plan.Staged.reserve(run.Rebuild.size());
  int64_t pathBytes = 0;
  for (const File* f : run.Rebuild) {
    StagedFile s{f->Size, 0};
    if (auto in = run.Game.Lstat(StateFolder::StagingRel(f->Path)); in && in->Regular) s.Held = in->Allocated;
    if (auto old = run.Game.Lstat(f->Path); old && old->Regular) plan.FreedAtCommit += old->Allocated;
    plan.Staged.push_back(s);
  }
  for (const File& f : run.Manifest.Files) pathBytes += static_cast<int64_t>(f.Path.size());
  if (auto m = run.Game.Lstat(StateFolder::Rel(StateFolder::kManifest)); m && m->Regular)
    plan.FreedAtCommit += m->Allocated;
  plan.CommitWrites = StateRecordBytes(static_cast<int64_t>(run.Manifest.Files.size()), pathBytes);

  int64_t needed = SpaceNeeded(plan, disk->Block);
  if (needed <= disk->Available) return {};
  return Fail(Error::WithShortfall(fmt::format("espace disque insuffisant dans {} : {} octets nécessaires, {} disponibles",
                                               run.U.Dir, needed, disk->Available),
                                   SpaceShortfall{needed, disk->Available, run.U.Dir}));
}

}  // namespace et::patch
