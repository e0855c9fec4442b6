/*
 * Hands out the process-wide SystemCalls, built on the first call.
 */
#include "base/os/file_calls.h"

#include "base/os/system_file_calls.h"

namespace et {

FileCalls& SystemFileCalls() {
  static SystemCalls* calls = new SystemCalls();
  return *calls;
}

}  // namespace et
