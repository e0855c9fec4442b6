// What fs.cpp and folder.cpp share in opening through the file-call seam (os_calls.h): the flags
// of an OsFile mode, and flushing a descriptor opened for that alone. Internal to the base
// layer. Safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/os_calls.h"

namespace et {

// The open flags of `mode`; the caller adds kNoFollow where a link must not be followed.
int OpenFlagsOf(OsFile::Mode mode);

// Runs `sync` (OsCalls::fsync or OsCalls::syncfs) on `fd`, just returned by openat (negative:
// the open failed, errno says why), and closes it. Errors name `what`: "open WHAT: …" or
// "sync WHAT: …".
Status SyncAndClose(int fd, int (OsCalls::*sync)(int), std::string_view what);

}  // namespace et
