/*
 * Checks SHA-256 sums against known digests, then uses the one-shot sum as the yardstick for
 * streamed hashing and for calls from eight threads. Those later checks compare results with each
 * other, so the known digests anchor them.
 */
#include "release/hash.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace et {
namespace {

TEST(Sum, WritesTheDigestAsLowercaseHexText) {
  EXPECT_EQ(Sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks: the padding spills into a second compression round.
  EXPECT_EQ(Sum("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Hasher, StreamedPiecesGiveTheWholeSumAndFinishStartsAfresh) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  Hasher h;
  std::string_view rest = data;
  // Steps of 1, 4, 13, 40 end the first pieces at bytes 1, 5, 18 and 58, inside a 64-byte block,
  // so partial blocks must carry over.
  for (size_t step = 1; !rest.empty(); step = step * 3 + 1) {
    size_t n = std::min(step, rest.size());
    h.Update(bytes(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  EXPECT_EQ(h.Finish(), Sum(data));
  h.Update(bytes("abc"));
  EXPECT_EQ(h.Finish(), Sum("abc"));
  EXPECT_EQ(h.Finish(), Sum(""));
}

TEST(Sum, GivesTheSameTextFromManyThreadsAtOnce) {
  const std::string want = Sum("embertide");
  std::vector<std::thread> threads;
  // Each thread adds to its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) wrong[t] += Sum("embertide") != want;
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace et
