// Whether a Windows executable carries an Authenticode signature, read from the structure of the
// file alone: its certificate table holds a PKCS#7 signed-data entry. The signature itself is
// not verified (no chain, no digest): that is the job of the signing step's own check and of
// Windows. It catches the mistake that matters to the release step, an unsigned build.
#pragma once

#include <cstdint>
#include <span>

#include "base/core/error.h"

namespace et {

Status CheckAuthenticodeSigned(std::span<const uint8_t> exe);

}  // namespace et
