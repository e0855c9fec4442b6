/*
 * Creates the two key files and reads them back, overwriting its own buffers of private key text
 * once they have been used. Reading a seed does not check the file's permissions: a caller that
 * wants that rule applied calls CheckKeyIsPrivate itself. The seed that ReadPrivateSeed returns is
 * the caller's to wipe.
 */
#include "keys.h"

#include "base/encoding/base64.h"
#include "base/files/paths.h"
#include "base/files/exclusive.h"
#include "base/os/file_calls.h"
#include "release/channel.h"
#include "release/sign.h"

namespace et {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

Status CheckKeyIsPrivate(const std::string& path) {
  auto info = Stat(path);
  if (!info) return Fail(info.error());
  // The mask covers the six bits of group and others: 0640 leaves 040 and is refused, while 0600
  // and 0400 leave 0 and pass.
  if (kFilesHavePermissionBits && (info->Mode & 077))
    return Fail(Errorf("key file {} is open to others (mode {:04o}); a private key must not be: chmod 600 {}", path,
                       info->Mode & 0777, path));
  return {};
}

Status GenerateKeyPair(const std::string& prefix) {
  const std::string keyPath = prefix + ".key", pubPath = prefix + ".pub";
  // Both names are checked before anything is written, so an existing .pub does not leave a new
  // .key behind.
  for (const std::string& p : {keyPath, pubPath}) {
    auto exists = PathExists(p);
    if (!exists) return Fail(exists.error());
    if (*exists) return Fail(Errorf("{} already exists; key files are never overwritten", p));
  }
  std::vector<uint8_t> seed(32);
  if (auto s = SecretRandom(seed); !s) return s;
  auto pub = PublicKeyFromSeed(seed);
  std::string keyText = EncodeBase64(seed) + "\n";
  // Wiped before `pub` is tested, so the failure return passes through here too.
  WipeSecret(seed.data(), seed.size());
  if (!pub) return Fail(pub.error());

  auto written = CreateNewFile(keyPath, AsBytes(keyText), true);
  WipeSecret(keyText.data(), keyText.size());
  if (!written) return written;
  if (auto s = CreateNewFile(pubPath, AsBytes(EncodeBase64(*pub) + "\n"), false); !s) {
    (void)Remove(keyPath);  // a key without its public half would only mislead
    return s;
  }
  return {};
}

Result<std::vector<uint8_t>> ReadPrivateSeed(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return Fail(text.error());
  auto seed = DecodeBase64(Trim(*text));
  WipeSecret(text->data(), text->size());
  if (!seed || seed->size() != 32)
    return Fail(Errorf("key file {}: expected the Base64 text of a 32-byte Ed25519 private seed", path));
  return std::move(*seed);
}

Result<std::vector<uint8_t>> ReadPublicKey(const std::string& path) {
  auto text = ReadFileText(path);
  if (!text) return Fail(text.error());
  // Handed over untrimmed, unlike the seed's text: ParsePublicKey alone decides which white space
  // it accepts.
  auto key = ParsePublicKey(*text);
  if (!key) return Fail(Errorf("public key file {}: {}", path, key.error()));
  return std::move(*key);
}

}  // namespace et
