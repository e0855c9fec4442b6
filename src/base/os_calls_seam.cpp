// Which file calls are in use: the system's, or a test's in their place.
#include <atomic>

#include "base/os_calls.h"

namespace et {
namespace {

OsCalls real;
std::atomic<OsCalls*> current{&real};

}  // namespace

OsCalls& OsCalls::Current() { return *current.load(std::memory_order_acquire); }

#ifdef EMBERTIDE_TEST_HOOKS
OsCalls* OsCalls::Use(OsCalls* calls) {
  OsCalls* prev = current.exchange(calls ? calls : &real, std::memory_order_acq_rel);
  return prev == &real ? nullptr : prev;
}
#endif

}  // namespace et
