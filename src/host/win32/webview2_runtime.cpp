#include "host/win32/webview2_runtime.h"

namespace et::host::win32 {

void CreateWebRuntime(HWND, const std::string&, WebRuntimeClient*, WebRuntimeReady ready) {
  ready(Fail(Error::New("contrôle web indisponible")));
}

}  // namespace et::host::win32
