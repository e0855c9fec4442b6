// The launcher's page: the files of frontend/dist, embedded into the executable at build time.
// The bytes live for the whole process; safe to call from any thread.
#pragma once

#include <vector>

#include "base/core/error.h"
#include "host/host.h"

namespace et::host {

// The page's files, or an error when the build embedded no "index.html".
Result<std::vector<PageFile>> EmbeddedPage();

}  // namespace et::host
