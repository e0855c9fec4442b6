// What file.cpp, paths.cpp and folder.cpp share in opening through the file-call seam (os/file_calls.h): the flags
// of an OsFile mode, and flushing a descriptor opened for that alone. Internal to the base
// layer. Safe from any thread.
#pragma once

#include <string_view>

#include "base/core/error.h"
#include "base/files/file.h"
#include "base/os/file_calls.h"

namespace et {

// The open flags of `mode`; the caller adds kNoFollow where a link must not be followed.
int OpenFlagsOf(OsFile::Mode mode);

// What the seam tells about an entry, as a FileInfo.
FileInfo InfoOf(const OsStat& st);

// Runs `sync` (FileCalls::fsync or FileCalls::syncfs) of `os` on `fd`, just returned by its openat (negative:
// the open failed, errno says why), and closes it. Errors name `what`: "open WHAT: …" or
// "sync WHAT: …".
Status SyncAndClose(FileCalls& os, int fd, int (FileCalls::*sync)(int), std::string_view what);

}  // namespace et
