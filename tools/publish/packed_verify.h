// Checks the packed forms a store holds for one manifest (release/packed_text.h), as a client
// reads them: each unpacks under the client's limits to exactly the manifest (a patch, against
// the earlier manifest its key names) or to the same delta index. A patch whose earlier
// manifest has been pruned cannot be checked and is counted apart.
//
// Threads: the calling thread's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "release/channel.h"
#include "store.h"

namespace et {

struct PackedCheck {
  int64_t Checked = 0;
  int64_t Unbased = 0;
  std::vector<std::string> Problems;
};

Result<PackedCheck> VerifyPacked(const StoreDir& store, const Blob& manifest);

}  // namespace et
