#include "authenticode.h"

namespace et {
namespace {

uint32_t ReadLe(std::span<const uint8_t> b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

constexpr uint16_t kPe32 = 0x10b, kPe32Plus = 0x20b;
constexpr uint32_t kSecurityDirectory = 4;
constexpr uint16_t kWinCertRevision2 = 0x0200, kWinCertPkcsSignedData = 0x0002;
constexpr size_t kWinCertHeader = 8;

}  // namespace

Status CheckAuthenticodeSigned(std::span<const uint8_t> exe) {
  auto notPe = [] { return Fail(Error::New("not a Windows executable")); };
  if (exe.size() < 0x40 || exe[0] != 'M' || exe[1] != 'Z') return notPe();
  const size_t pe = ReadLe(exe, 0x3c, 4);
  // "PE\0\0", the 20-byte file header, then the optional header's magic.
  if (pe > exe.size() || exe.size() - pe < 24 + 2 || ReadLe(exe, pe, 4) != 0x00004550) return notPe();
  const size_t optionalSize = ReadLe(exe, pe + 20, 2);
  const size_t optional = pe + 24;
  const uint16_t magic = static_cast<uint16_t>(ReadLe(exe, optional, 2));
  if (magic != kPe32 && magic != kPe32Plus) return notPe();
  // The count of data directories and the directories themselves sit after fields whose size
  // differs between the 32- and 64-bit forms.
  const size_t countAt = magic == kPe32 ? 92 : 108;
  const size_t entryAt = countAt + 4 + 8 * kSecurityDirectory;
  if (optionalSize < entryAt + 8 || exe.size() - optional < entryAt + 8) return notPe();

  auto unsigned_ = [] { return Fail(Error::New("no Authenticode signature (sign it with scripts/sign-windows)")); };
  if (ReadLe(exe, optional + countAt, 4) <= kSecurityDirectory) return unsigned_();
  // The security directory holds a file offset, not an address in memory.
  const size_t offset = ReadLe(exe, optional + entryAt, 4);
  const size_t size = ReadLe(exe, optional + entryAt + 4, 4);
  if (offset == 0 && size == 0) return unsigned_();
  auto damaged = [] { return Fail(Error::New("damaged Authenticode certificate table")); };
  if (offset > exe.size() || size > exe.size() - offset || size < kWinCertHeader) return damaged();
  const size_t length = ReadLe(exe, offset, 4);
  if (length <= kWinCertHeader || length > size) return damaged();
  if (ReadLe(exe, offset + 4, 2) != kWinCertRevision2 || ReadLe(exe, offset + 6, 2) != kWinCertPkcsSignedData)
    return unsigned_();
  // PKCS#7 ContentInfo: a DER sequence.
  if (exe[offset + kWinCertHeader] != 0x30) return damaged();
  return {};
}

}  // namespace et
