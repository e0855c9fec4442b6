// The web view control of Windows behind the seam of web_runtime.h. Windows only.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/core/error.h"
#include "host/win32/web_runtime.h"

namespace et::host::win32 {

// Creates the control in `window` on the calling (UI) thread; `ready` is called later on the
// same thread with the control or the reason it could not be made. `client` outlives the control.
using WebRuntimeReady = std::function<void(Result<std::unique_ptr<WebRuntime>>)>;
void CreateWebRuntime(HWND window, const std::string& data_folder, WebRuntimeClient* client, WebRuntimeReady ready);

}  // namespace et::host::win32
