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
  if (run.u.OnLog) run.u.OnLog(line);
}

// The delta's reference prefix: its bases read from the disk, end to end, each proven by its
// hash. Held for one chunk only.
Result<std::vector<uint8_t>> readBases(FileSet& files, const DeltaPlan& plan) {
  std::vector<uint8_t> prefix(static_cast<size_t>(plan.entry.BaseSize()));
  size_t at = 0;
  for (size_t i = 0; i < plan.bases.size(); ++i) {
    const DeltaBase& b = plan.entry.bases[i];
    const BaseAt& where = plan.bases[i];
    auto f = where.path ? files.source(*where.path) : files.staging(where.staging);
    if (!f) return Fail(f.error());
    std::span<uint8_t> piece(prefix.data() + at, static_cast<size_t>(b.size));
    if (auto s = (*f)->ReadFullAt(piece, where.off); !s) return Fail(s.error());
    if (DigestOf(piece) != b.hash) return Fail(Error::New("morceau local modifié"));
    at += piece.size();
  }
  return prefix;
}

}  // namespace

Status planDeltas(UpdateRun& run, const BaseFinder& find) {
  // Not needed past this step; an index not waited for is cancelled with it.
  std::unique_ptr<IndexFetch> fetching = std::move(run.index);
  const int64_t limit = run.u.Limits.DeltaIndexBytes;
  if (limit <= 0 || run.downloads.empty() || run.installed.kind != InstalledKind::OtherRelease) return {};
  auto manifest = Digest::FromHex(run.channel.Manifest.SHA256);
  if (!manifest) return {};  // never so: the manifest was fetched by this hash
  // Usually fetched already, beside the manifest; the document was dropped as soon as it was
  // read: only the decoded entries stay.
  auto index = fetching ? fetching->take() : fetchDeltaIndex(run.u, run.ctx, *manifest);
  if (!index && run.ctx.Done()) return Fail(run.ctx.Err());
  if (!index) {
    logLine(run, fmt::format("deltas non utilisés : {}", index.error()));
    return {};
  }
  for (const auto& p : run.downloads) {
    // Smallest first: once one is no smaller than the chunk, none after it is.
    for (const DeltaEntry& e : index->For(p->chunk.Hash)) {
      if (e.size >= p->chunk.Stored) break;
      std::vector<BaseAt> bases;
      for (const DeltaBase& b : e.bases) {
        // The index is not signed: a base of another size than its chunk's would only cost a
        // read (and a buffer) of what the index claims before its hash refused it.
        auto where = find(b.hash);
        if (!where || where->size != b.size) break;
        bases.push_back(*where);
      }
      if (bases.size() != e.bases.size()) continue;
      p->delta = std::make_shared<const DeltaPlan>(DeltaPlan{e, std::move(bases)});
      break;
    }
  }
  return {};
}

Result<bool> fetchDelta(UpdateRun& run, const Context& ctx, const PendingChunk& p, FetchPool& pool) {
  const DeltaEntry& e = p.delta->entry;
  // Falling back replaces the delta's planned bytes by the whole chunk's, or adds the chunk's
  // when the delta's body was fetched already (it then counts as done). Every failure counts
  // towards giving deltas up, a base that does not read back too: each cost a read of the
  // bases the unsigned index named.
  enum class Fault { Closed, Failed, Fetched };
  auto fallBack = [&](const Error& why, Fault fault) -> Result<bool> {
    const bool fetched = fault == Fault::Fetched;
    const int64_t extra = fetched ? p.chunk.Stored : p.chunk.Stored - e.size;
    run.deltas.fellBack(extra, why, fault != Fault::Closed);
    pool.extend(extra);
    if (fetched) pool.count(e.size);
    return false;
  };
  if (!run.deltas.open()) return fallBack(Error(), Fault::Closed);
  std::vector<uint8_t> data;
  {
    auto base = readBases(run.files, *p.delta);
    if (!base) return fallBack(base.error(), Fault::Failed);
    const std::string key = DeltaKey(e.sha256);
    // A delta shares the download's speed limit like a whole chunk.
    if (run.pace) {
      if (auto s = run.pace->Take(ctx, e.size); !s) return Fail(s.error());
    }
    auto body = get(run.u, ctx, key, e.size);
    if (!body) {
      if (ctx.Done()) return Fail(ctx.Err());
      return fallBack(body.error(), Fault::Failed);
    }
    if (static_cast<int64_t>(body->size()) != e.size || DigestOf(*body) != e.sha256)
      return fallBack(Errorf("{} : contenu altéré", key), Fault::Fetched);
    auto rebuilt = ApplyDelta(*body, *base, p.chunk);
    if (!rebuilt) return fallBack(rebuilt.error(), Fault::Fetched);
    data = std::move(*rebuilt);
  }
  for (const ChunkDest& d : p.dests)
    if (auto s = placeChunk(run, d, data); !s) return Fail(s.error());
  run.deltas.used(e.size, p.chunk.Stored);
  return true;
}

void finishDeltas(UpdateRun& run) {
  DeltaTally& t = run.deltas;
  run.downloadTotal += t.extraBytes();
  run.report.Deltas = t.usedCount();
  run.report.DeltaBytes = t.usedBytes();
  if (t.usedCount() == 0 && t.fallbackCount() == 0) return;
  std::string line = fmt::format("deltas : {} morceaux reconstruits, {} octets téléchargés au lieu de {}, {} épargnés",
                                 t.usedCount(), t.usedBytes(), t.replacedBytes(), t.replacedBytes() - t.usedBytes());
  if (t.fallbackCount() > 0) line += fmt::format(", {} morceaux téléchargés entiers", t.fallbackCount());
  if (Error first = t.firstFailure()) line += fmt::format(" (premier échec : {})", first);
  logLine(run, line);
}

}  // namespace et::patch
