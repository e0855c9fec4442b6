/*
 * Prints an error and exits without destroying the callers' local objects.
 */
#include "app/fatal.h"

#include <cstdlib>
#include <iostream>

#include "base/files/log.h"

namespace et {

void Fatal(const Error& err) {
  std::cerr << LogTimestamp() + " " + err.message() + "\n" << std::flush;
  std::exit(1);
}

}  // namespace et
