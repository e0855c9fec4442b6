#include "authenticode.h"

#include <gtest/gtest.h>

#include "base/files/paths.h"
#include "publish_fixture.h"

namespace et::testing_publish {
namespace {

void PutLe(std::vector<uint8_t>& b, size_t at, uint32_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The smallest shape of a Windows executable the check reads: the DOS header's pointer, "PE\0\0",
// the file header and an optional header with 16 data directories, then (when signed) one
// certificate table entry at the end, as osslsigncode and signtool place it.
struct PeShape {
  bool Pe32Plus = true;
  uint32_t Directories = 16;
  bool SignedTable = true;
  uint16_t CertType = 2;   // PKCS#7 signed data
  int64_t TableShift = 0;  // moves the table's recorded offset, to point it outside the file
};

std::vector<uint8_t> MakePe(const PeShape& s) {
  const size_t pe = 0x80, optional = pe + 24;
  const size_t optionalSize = s.Pe32Plus ? 240 : 224;
  const size_t countAt = s.Pe32Plus ? 108 : 92;
  std::vector<uint8_t> b(0x400, 0);
  b[0] = 'M', b[1] = 'Z';
  PutLe(b, 0x3c, pe, 4);
  PutLe(b, pe, 0x00004550, 4);
  PutLe(b, pe + 20, optionalSize, 2);
  PutLe(b, optional, s.Pe32Plus ? 0x20b : 0x10b, 2);
  PutLe(b, optional + countAt, s.Directories, 4);
  if (s.SignedTable) {
    const size_t table = b.size();
    const uint8_t der[] = {0x30, 0x82, 0x00, 0x04, 1, 2, 3, 4};
    std::vector<uint8_t> entry(8 + sizeof der, 0);
    PutLe(entry, 0, entry.size(), 4);
    PutLe(entry, 4, 0x0200, 2);
    PutLe(entry, 6, s.CertType, 2);
    std::copy(std::begin(der), std::end(der), entry.begin() + 8);
    b.insert(b.end(), entry.begin(), entry.end());
    PutLe(b, optional + countAt + 4 + 8 * 4, static_cast<uint32_t>(table + s.TableShift), 4);
    PutLe(b, optional + countAt + 4 + 8 * 4 + 4, entry.size(), 4);
  }
  return b;
}

TEST(Authenticode, TheCertificateTableDecides) {
  struct Case {
    const char* What;
    PeShape Shape;
    bool Accepted;
  };
  const Case cases[] = {
      {"signed, 64-bit", {}, true},
      {"signed, 32-bit (the directories sit 16 bytes earlier)", {.Pe32Plus = false}, true},
      {"no certificate table", {.SignedTable = false}, false},
      {"a table but too few directories to hold it", {.Directories = 4}, false},
      {"an X.509 entry, not Authenticode's signed data", {.CertType = 1}, false},
      {"the table's offset past the end of the file", {.TableShift = 0x10000}, false},
      {"the table's offset at the end, its size beyond", {.TableShift = 8}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAuthenticodeSigned(MakePe(c.Shape)).has_value(), c.Accepted) << c.What;
  }
}

TEST(Authenticode, TruncatedOrForeignFilesAreRefusedWithoutReadingPastTheirEnd) {
  const std::vector<uint8_t> whole = MakePe({});
  // Every prefix: a header pointer or a directory entry may then point anywhere.
  for (size_t n = 0; n < whole.size(); n += 7) {
    EXPECT_FALSE(CheckAuthenticodeSigned(std::span(whole).first(n)).has_value()) << n;
  }
  std::vector<uint8_t> farPointer = whole;
  PutLe(farPointer, 0x3c, 0xfffffff0, 4);
  EXPECT_FALSE(CheckAuthenticodeSigned(farPointer).has_value());
  const std::string elf = "\x7f" "ELF and then some bytes that are no Windows program at all, padded out past 64";
  EXPECT_FALSE(CheckAuthenticodeSigned(std::span(reinterpret_cast<const uint8_t*>(elf.data()), elf.size())).has_value());
}

class RequireSignedTest : public PublishTest {};

TEST_F(RequireSignedTest, AnUnsignedLauncherStopsTheReleaseAndASignedOneIsPublished) {
  const std::string game = Game(1, "v1");
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(WriteFileAtomic(Path(name), std::string(bytes.begin(), bytes.end())).has_value());
  };
  write("unsigned.exe", MakePe({.SignedTable = false}));
  write("signed.exe", MakePe({}));
  ReleaseOptions o = Options(game, "1.0.0", "2025-03-01T18:00:00Z");
  o.LauncherVersion = "0.3.4";
  o.RequireSigned = true;

  o.LauncherFile = Path("unsigned.exe");
  auto refused = Publish(o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("no Authenticode signature"), std::string::npos) << refused.error().message();
  EXPECT_TRUE(Snapshot(Store()).empty());

  o.LauncherFile = Path("signed.exe");
  EXPECT_TRUE(Publish(o).has_value());
  // Without the flag an unsigned build still goes out, as before.
  o = Options(game, "1.0.1", "2025-03-02T18:00:00Z");
  o.LauncherFile = Path("unsigned.exe");
  o.LauncherVersion = "0.3.5";
  EXPECT_TRUE(Publish(o).has_value());
}

}  // namespace
}  // namespace et::testing_publish
