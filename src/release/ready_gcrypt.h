// libgcrypt's one-time set-up, shared by the hashing and signing code that uses it (Windows).
// Internal to src/release. Safe from any thread: the first call does the work, the others wait.
#pragma once

#include <cstdlib>

#include <gcrypt.h>

namespace et::gcrypt {

inline void Ready() {
  static const bool ready = [] {
    // Without a matching library nothing can be checked; refuse to run rather than guess.
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    // Keys live in ordinary memory (wiped by their owners); no secure-memory pool.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

}  // namespace et::gcrypt
