// Update: missing chunks rebuilt from deltas against chunks already on the disk.
#include "patch/internal/delta_source.h"

#include <string_view>

#include "release/delta.h"
#include "release/hash.h"
#include "patch/internal/feed.h"
#include "patch/internal/index_fetch.h"

namespace et::patch {
namespace {

void logLine(const UpdateRun& run, const std::string& line) {
  if (run.U.OnLog) run.U.OnLog(line);
}

// The delta's reference prefix: its bases read from the disk, end to end, each proven by its
// hash. Held for one chunk only.
Result<std::vector<uint8_t>> readBases(FileSet& files, const DeltaPlan& plan) {
  std::vector<uint8_t> prefix(static_cast<size_t>(plan.Entry.BaseSize()));
  size_t at = 0;
  for (size_t i = 0; i < plan.Bases.size(); ++i) {
    const DeltaBase& b = plan.Entry.Bases[i];
    const BaseAt& where = plan.Bases[i];
    auto f = where.Path ? files.source(*where.Path) : files.staging(where.Staging);
    if (!f) return Fail(f.error());
    std::span<uint8_t> piece(prefix.data() + at, static_cast<size_t>(b.Size));
    if (auto s = (*f)->ReadFullAt(piece, where.Off); !s) return Fail(s.error());
    if (DigestOf(piece) != b.Hash) return Fail(Error::New("morceau local modifié"));
    at += piece.size();
  }
  return prefix;
}

}  // namespace

Status planDeltas(UpdateRun& run, const BaseFinder& find) {
  // Not needed past this step; an index not waited for is cancelled with it.
  std::unique_ptr<IndexFetch> fetching = std::move(run.Index);
  const int64_t limit = run.U.Limits.DeltaIndexBytes;
  if (limit <= 0 || run.Downloads.empty() || run.Installed.Kind != InstalledKind::OtherRelease) return {};
  auto manifest = Digest::FromHex(run.Channel.Manifest.SHA256);
  if (!manifest) return {};  // never so: the manifest was fetched by this hash
  // Usually fetched already, beside the manifest; the document was dropped as soon as it was
  // read: only the decoded entries stay.
  auto index = fetching ? fetching->take() : fetchDeltaIndex(run.U, run.Ctx, *manifest);
  if (!index && run.Ctx.Done()) return Fail(run.Ctx.Err());
  if (!index) {
    logLine(run, fmt::format("deltas non utilisés : {}", index.error()));
    return {};
  }
  for (const auto& p : run.Downloads) {
    // Smallest first: once one is no smaller than the chunk, none after it is.
    for (const DeltaEntry& e : index->For(p->Chunk.Hash)) {
      if (e.Size >= p->Chunk.Stored) break;
      std::vector<BaseAt> bases;
      for (const DeltaBase& b : e.Bases) {
        // The index is not signed: a base of another size than its chunk's would only cost a
        // read (and a buffer) of what the index claims before its hash refused it.
        auto where = find(b.Hash);
        if (!where || where->Size != b.Size) break;
        bases.push_back(*where);
      }
      if (bases.size() != e.Bases.size()) continue;
      p->Delta = std::make_shared<const DeltaPlan>(DeltaPlan{e, std::move(bases)});
      break;
    }
  }
  return {};
}

Result<bool> fetchDelta(UpdateRun& run, const Context& ctx, const PendingChunk& p, FetchPool& pool) {
  const DeltaEntry& e = p.Delta->Entry;
  // Falling back replaces the delta's planned bytes by the whole chunk's, or adds the chunk's
  // when the delta's body was fetched already (it then counts as done). Every failure counts
  // towards giving deltas up, a base that does not read back too: each cost a read of the
  // bases the unsigned index named.
  enum class Fault { Closed, Failed, Fetched };
  auto fallBack = [&](const Error& why, Fault fault) -> Result<bool> {
    const bool fetched = fault == Fault::Fetched;
    const int64_t extra = fetched ? p.Chunk.Stored : p.Chunk.Stored - e.Size;
    run.Deltas.fellBack(extra, why, fault != Fault::Closed);
    pool.extend(extra);
    if (fetched) pool.count(e.Size);
    return false;
  };
  if (!run.Deltas.open()) return fallBack(Error(), Fault::Closed);
  std::vector<uint8_t> data;
  {
    auto base = readBases(run.Files, *p.Delta);
    if (!base) return fallBack(base.error(), Fault::Failed);
    const std::string key = DeltaKey(e.Sha256);
    // A delta shares the download's speed limit like a whole chunk.
    if (run.Pace) {
      if (auto s = run.Pace->Take(ctx, e.Size); !s) return Fail(s.error());
    }
    auto body = get(run.U, ctx, key, e.Size);
    if (!body) {
      if (ctx.Done()) return Fail(ctx.Err());
      return fallBack(body.error(), Fault::Failed);
    }
    if (static_cast<int64_t>(body->size()) != e.Size || DigestOf(*body) != e.Sha256)
      return fallBack(Errorf("{} : contenu altéré", key), Fault::Fetched);
    auto rebuilt = ApplyDelta(*body, *base, p.Chunk);
    if (!rebuilt) return fallBack(rebuilt.error(), Fault::Fetched);
    data = std::move(*rebuilt);
  }
  for (const ChunkDest& d : p.Dests)
    if (auto s = placeChunk(run, d, data); !s) return Fail(s.error());
  run.Deltas.used(e.Size, p.Chunk.Stored);
  return true;
}

void finishDeltas(UpdateRun& run) {
  DeltaTally& t = run.Deltas;
  run.DownloadTotal += t.extraBytes();
  run.Report.Deltas = t.usedCount();
  run.Report.DeltaBytes = t.usedBytes();
  if (t.usedCount() == 0 && t.fallbackCount() == 0) return;
  std::string line = fmt::format("deltas : {} morceaux reconstruits, {} octets téléchargés au lieu de {}, {} épargnés",
                                 t.usedCount(), t.usedBytes(), t.replacedBytes(), t.replacedBytes() - t.usedBytes());
  if (t.fallbackCount() > 0) line += fmt::format(", {} morceaux téléchargés entiers", t.fallbackCount());
  if (Error first = t.firstFailure()) line += fmt::format(" (premier échec : {})", first);
  logLine(run, line);
}

}  // namespace et::patch
