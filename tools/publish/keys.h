// The publisher's Ed25519 key pair as two text files: PREFIX.key holds the 32-byte private seed
// and PREFIX.pub the 32-byte public key, each as standard Base64 and a line feed (the public
// file is exactly the launcher's built-in key format).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace et {

// Creates PREFIX.key (mode 0600) and PREFIX.pub (0644) from a fresh random seed. Never
// overwrites: when either file exists, nothing is written.
Status GenerateKeyPair(const std::string& prefix);

// Refuses a key file that others may read, by ssh's rule for private keys: no permission bit for
// the group or others (where files have permission bits, kFilesHavePermissionBits; elsewhere only its being there is checked).
Status CheckKeyIsPrivate(const std::string& path);

// The 32-byte seed of a .key file; an error naming the file when it is not one.
Result<std::vector<uint8_t>> ReadPrivateSeed(const std::string& path);
// The 32-byte public key of a .pub file (the built-in key format).
Result<std::vector<uint8_t>> ReadPublicKey(const std::string& path);

}  // namespace et
