// The launcher's window host on this desktop: a GTK 3 window holding a WebKitGTK web view.
// Only src/host knows the toolkit; the entry point gets the host through this factory.
#pragma once

#include <memory>

#include "host/host.h"

namespace et::host {

// A host for one Run per process (GTK can be started only once). Threads: see host.h.
std::unique_ptr<Host> NewDesktopHost();

}  // namespace et::host
