// Turns the files of a game folder into a manifest: each file is streamed through the chunker
// (never loaded whole), hashed, and its distinct chunks handed to the chunk writer. The same
// files, options and store give the same manifest bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "chunk_writer.h"
#include "chunker.h"
#include "game_scan.h"
#include "release/manifest.h"

namespace et {

// Builds the manifest of `files` (in their order) with version `version`, and waits until the
// writer has stored every chunk. `on_read` gets the byte count of each chunk as it is read.
// The result has passed Validate. Errors: a file that cannot be read, a writer failure,
// cancellation of `ctx`.
Result<Manifest> BuildManifest(const std::vector<GameFile>& files, const std::string& version,
                               const ChunkerParams& params, ChunkWriter& writer, const Context& ctx,
                               const std::function<void(int64_t)>& on_read = {});

}  // namespace et
