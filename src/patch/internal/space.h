// The room an update takes on the game folder's file system, worked out before it writes
// anything: the arithmetic alone, over figures the update step gathers from the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace et::patch {

// One file rebuilt in the staging area.
struct StagedFile {
  int64_t Size = 0;  // its size once rebuilt
  int64_t Held = 0;  // what a staging file left by an interrupted run already has on disk
};

// What an update takes and gives back, in the order it happens: the staging files fill up
// during the assembly and the download, while every file of the previous release is still in
// place; then the commit renames the rebuilt files over the previous ones (giving their room
// back) and only after that writes the new state record.
struct SpacePlan {
  std::vector<StagedFile> Staged;
  int64_t FreedAtCommit = 0;  // room of the files the renames replace, before the record is written
  int64_t CommitWrites = 0;   // what the commit writes anew
};

// The bytes, beyond what is in use now, that the update needs at its fullest moment; every file
// is rounded up to whole blocks of `block` bytes. Room given back counts only against what is
// written after it is given back.
int64_t SpaceNeeded(const SpacePlan& plan, int64_t block);

// A generous guess of the state record's size for `files` files whose paths total `pathBytes`.
int64_t StateRecordBytes(int64_t files, int64_t pathBytes);

}  // namespace et::patch
