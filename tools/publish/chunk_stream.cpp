/*
 * Slides one buffer over the input and gives FindCut at least p.Max bytes, or all that is left at
 * the end, so how the reads fall cannot move a cut.
 */
#include "chunk_stream.h"

#include <cstring>
#include <vector>

namespace et {

Status SplitStream(const ReadFn& read, size_t window, const ChunkerParams& p, const ChunkFn& chunk) {
  if (window == 0) window = 1;
  // After a compaction fewer than max bytes remain, so one more window always fits.
  std::vector<uint8_t> buf(p.Max + window);
  size_t start = 0, len = 0;
  bool eof = false;
  for (;;) {
    while (!eof && len - start < p.Max) {
      // Moves the uncut bytes to the front only when the tail cannot hold a whole window, which
      // keeps copying rare.
      if (buf.size() - len < window) {
        std::memmove(buf.data(), buf.data() + start, len - start);
        len -= start;
        start = 0;
      }
      auto got = read(std::span(buf.data() + len, std::min(window, buf.size() - len)));
      if (!got) return Fail(got.error());
      if (*got == 0) eof = true;
      len += *got;
    }
    if (len == start) return {};
    size_t n = FindCut(std::span<const uint8_t>(buf.data() + start, len - start), p, eof);
    if (auto s = chunk(std::span<const uint8_t>(buf.data() + start, n)); !s) return s;
    start += n;
  }
}

}  // namespace et
