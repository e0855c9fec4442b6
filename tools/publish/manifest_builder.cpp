/*
 * Streams each file through the chunker, and for every chunk updates the file's hash, records the
 * chunk and offers its bytes to the writer. Stored sizes are known only after the writer has
 * finished, so they are filled in by a second pass before the manifest is validated. Each way out
 * after the writer has been used goes through its Finish.
 */
#include "manifest_builder.h"

#include "base/files/paths.h"
#include "chunk_stream.h"
#include "release/hash.h"

namespace et {
namespace {

constexpr size_t kReadWindow = 1 << 20;

}  // namespace

Result<Manifest> BuildManifest(const std::vector<GameFile>& files, const std::string& version,
                               const ChunkerParams& params, ChunkWriter& writer, const Context& ctx,
                               const std::function<void(int64_t)>& on_read) {
  Manifest m;
  m.Version = version;
  m.Files.reserve(files.size());
  Hasher whole;
  for (const GameFile& gf : files) {
    auto f = OsFile::Open(gf.Native, OsFile::Mode::Read);
    if (!f) return Fail(f.error());
    File file;
    file.Path = gf.Path;
    auto read = [&](std::span<uint8_t> buf) -> Result<size_t> {
      // Tested before each read, so cancellation takes effect inside a large file too.
      if (ctx.Done()) return Fail(ctx.Err());
      return f->Read(buf);
    };
    auto chunk = [&](std::span<const uint8_t> bytes) -> Status {
      whole.Update(bytes);
      Digest hash = DigestOf(bytes);
      // The stored size stays 0 until the writer has finished.
      file.Chunks.push_back(Chunk{hash, static_cast<int64_t>(bytes.size()), 0});
      file.Size += static_cast<int64_t>(bytes.size());
      if (on_read) on_read(static_cast<int64_t>(bytes.size()));
      // A refusal carries no reason, so Finish is called to obtain it.
      if (writer.Add(hash, bytes)) return {};
      if (auto s = writer.Finish(); !s) return s;  // the writer's own failure
      return Fail(Error::New("chunk writer stopped"));
    };
    // The split's error is the one reported; the result of this Finish is dropped on purpose.
    if (auto s = SplitStream(read, kReadWindow, params, chunk); !s) {
      (void)writer.Finish();
      return Fail(s.error());
    }
    file.SHA256 = whole.FinishDigest();
    m.Files.push_back(std::move(file));
  }
  // Must come before StoredSize is asked for, as chunks may still be waiting to be stored.
  if (auto s = writer.Finish(); !s) return Fail(s.error());
  for (File& file : m.Files)
    for (Chunk& c : file.Chunks) c.Stored = writer.StoredSize(c.Hash);
  if (auto s = m.Validate(); !s) return Fail(s.error());
  return m;
}

}  // namespace et
