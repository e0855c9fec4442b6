#include "app/executable_swap.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files/paths.h"
#include "base/files/exclusive.h"
#include "base/os/system.h"

namespace et {
namespace {

// Whole-program tests stretch the time between the steps (EMBERTIDE_TEST_SWAP_PAUSE_MS), so that
// a kill lands between any two of them.
void betweenSteps() {
#ifdef EMBERTIDE_TEST_HOOKS
  static const int ms = std::atoi(GetEnv("EMBERTIDE_TEST_SWAP_PAUSE_MS").c_str());
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

// ".old" as a copy of `exe`, for a file system without hard links.
Status copyAside(const std::string& exe, const std::string& old, FileCalls& files) {
  auto current = ReadFile(exe, files);
  if (!current) return Fail(current.error());
  auto info = Stat(exe, files);
  return CreateNewFileWithMode(old, *current, info ? info->Mode : 0755, files);
}

// Where the running program's file cannot be replaced (Windows), it is renamed aside and the new
// build takes its name: two renames one after the other, with no pause between them.
Status swapAside(const std::string& exe, const std::string& fresh, const std::string& old, FileCalls& files) {
  (void)Remove(old, files);
  if (auto s = Rename(exe, old, files); !s) {
    (void)Remove(fresh, files);
    return s;
  }
  if (auto s = Rename(fresh, exe, files); !s) {
    (void)Rename(old, exe, files);
    (void)Remove(fresh, files);
    return s;
  }
  betweenSteps();
  (void)SyncDir(DirName(exe), files);
  return {};
}

}  // namespace

Status SwapExecutable(const std::string& exe, std::span<const uint8_t> build, FileCalls& files) {
  const std::string fresh = exe + ".new", old = exe + ".old";
  // Whatever is at ".new" goes, a link included: the build must land in a file of our own.
  (void)Remove(fresh, files);
  if (auto s = CreateNewFileWithMode(fresh, build, 0755, files); !s) return s;
  betweenSteps();
  if (RunningProgramFilesAreLocked()) return swapAside(exe, fresh, old, files);
  (void)Remove(old, files);
  if (!HardLink(exe, old, files)) {
    if (auto s = copyAside(exe, old, files); !s) {
      (void)Remove(fresh, files);
      return s;
    }
  }
  betweenSteps();
  // Atomic: the path names the previous build up to here and the new one from here on.
  if (auto s = Rename(fresh, exe, files); !s) {
    (void)Remove(fresh, files);
    return s;
  }
  betweenSteps();
  // Whichever name the disk keeps after a crash holds a complete build; the flush only makes
  // the new one the one kept, so its failure is no reason to undo the update.
  (void)SyncDir(DirName(exe), files);
  return {};
}

}  // namespace et
