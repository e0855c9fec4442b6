// What promote, rollback and prune share: the store taken under the lock that release holds,
// with its history, and a descriptor signed and written as release writes it. Used by one
// command at a time on the calling thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/files/folder.h"
#include "history.h"
#include "release/channel.h"
#include "store.h"

namespace et {

// A store whose lock is held until this goes, and its history as loaded under that lock.
struct LockedStore {
  StoreDir Store{""};
  et::Folder Folder;
  FileLock Lock;
  et::History History;
};

// Takes the store's lock (an error at once when another command holds it) and loads the
// history with `pub`. The store folder must exist.
Result<LockedStore> LockStore(const std::string& dir, std::span<const uint8_t> pub);

struct SigningKey {
  std::vector<uint8_t> Seed;
  std::vector<uint8_t> Pub;
};
// The key file's seed and its public half; the file must be private (mode 0600), as release requires.
Result<SigningKey> ReadSigningKey(const std::string& key_file);

// Signs `c` and writes it as its channel's descriptor through a temporary name, durable, then
// reads it back opened as a client would. Returns the bytes written.
Result<std::vector<uint8_t>> WriteDescriptor(const StoreDir& store, const Channel& c, const SigningKey& key);

// The bytes of `channel`'s current descriptor, opened; an error when there is none.
Result<Channel> CurrentDescriptor(const StoreDir& store, const std::string& channel, std::span<const uint8_t> pub);

#ifdef EMBERTIDE_TEST_HOOKS
// Stops the command dead when the test variable of release (kTestStopEnv) names this point:
// "before-channel" just before promote or rollback write the descriptor, "mid-prune" when prune
// has removed half of what it removes. Not in Release builds.
void TestStopPoint(std::string_view name);
#else
inline void TestStopPoint(std::string_view) {}
#endif

}  // namespace et
