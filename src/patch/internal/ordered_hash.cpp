#include "patch/internal/ordered_hash.h"

namespace et::patch {

OrderedHashes::OrderedHashes(const std::vector<const File*>& rebuild, FileSet& files)
    : rebuild_(rebuild), files_(files) {
  MutexLock lock(mu_);
  verdicts_.assign(rebuild.size(), Verdict::Unknown);
  retired_.assign(rebuild.size(), false);
  // A file without chunks is placed by being created.
  for (size_t n = 0; n < rebuild.size(); ++n)
    if (rebuild[n]->Chunks.empty())
      verdicts_[n] = DigestOf(std::span<const uint8_t>()) == rebuild[n]->SHA256 ? Verdict::Right : Verdict::Wrong;
}

OrderedHashes::Settled OrderedHashes::placed(size_t n, size_t j, std::span<const uint8_t> data, bool checked) {
  const File& f = *rebuild_[n];
  const size_t count = f.Chunks.size();
  {
    MutexLock lock(mu_);
    if (retired_[n]) return {};
  }
  if (count == 1) {
    // The chunk is the whole file. Checked, its bytes were just found to have the chunk's hash:
    // the file is right exactly when the two hashes agree. Most files of a game are one chunk.
    const bool right = checked ? f.Chunks[0].Hash == f.SHA256 : DigestOf(data) == f.SHA256;
    MutexLock lock(mu_);
    if (retired_[n]) return {};
    verdicts_[n] = right ? Verdict::Right : Verdict::Wrong;
    return Settled{0, f.Size};
  }

  MutexLock lock(mu_);
  if (retired_[n]) return {};
  auto& slot = open_[n];
  if (!slot) {
    slot = std::make_unique<Open>();
    slot->Done.assign(count, false);
  }
  Open& o = *slot;
  o.Done[j] = true;
  if (o.Busy || j != o.Next) return {};  // the thread hashing this file, or the one placing `next`, takes it
  o.Busy = true;
  auto settle = [&o] {
    Settled s{o.Settled, o.Off - o.Settled};
    o.Settled = o.Off;
    return s;
  };

  std::span<const uint8_t> piece = data;
  std::vector<uint8_t> buf;
  for (;;) {
    const Chunk& c = f.Chunks[o.Next];
    const int64_t off = o.Off;
    lock.unlock();
    bool read = true;
    if (piece.data() == nullptr) {
      // Placed ahead of its turn: read back what the staging file holds.
      buf.resize(static_cast<size_t>(c.Size));
      auto h = files_.staging(n);
      read = h && (*h)->ReadFullAt(buf, off);
      piece = buf;
    }
    if (read) o.Hasher.Update(piece);
    lock.lock();
    if (!read) {
      Settled s = settle();
      open_.erase(n);  // stays Unknown: checked by reading the whole file
      return s;
    }
    o.Off += c.Size;
    if (++o.Next == count) {
      verdicts_[n] = o.Hasher.FinishDigest() == f.SHA256 ? Verdict::Right : Verdict::Wrong;
      Settled s = settle();
      open_.erase(n);
      return s;
    }
    if (!o.Done[o.Next]) {
      o.Busy = false;
      return o.Off - o.Settled >= kSettleBytes ? settle() : Settled{};
    }
    piece = {};
  }
}

void OrderedHashes::retire(size_t n) {
  MutexLock lock(mu_);
  retired_[n] = true;
  verdicts_[n] = Verdict::Unknown;
  open_.erase(n);
}

OrderedHashes::Verdict OrderedHashes::verdict(size_t n) const {
  MutexLock lock(mu_);
  return verdicts_[n];
}

}  // namespace et::patch
