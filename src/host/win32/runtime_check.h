// The web view runtime check made before the window opens: a runtime older than kMinRuntime, or
// none, is offered for installation. The installer is downloaded, and run only once its
// signature has been checked; a player who declines ends the start with kNotInstalled.
// The steps that touch the system are behind RuntimeSystem, so the flow is tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace et::host::win32 {

inline constexpr std::string_view kMinRuntime = "94.0.992.31";
inline constexpr std::string_view kNotInstalled = "WebView2 runtime not installed";
inline constexpr std::string_view kRequirementsTitle = "Missing Requirements";
inline constexpr std::string_view kRuntimeMissingText =
    "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view kRuntimeOutdatedText =
    "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer will download "
    "silently so please wait.";
inline constexpr std::string_view kInstallFailedText = "The runtime failed to install correctly. Please try again.";
inline constexpr std::string_view kErrorTitle = "Error";
inline constexpr std::string_view kBootstrapperName = "MicrosoftEdgeWebview2Setup.exe";

// <0, 0, >0 as dotted version `a` is older than, equal to or newer than `b`; missing parts
// count as 0, and a part that is not a number sorts before every number.
int CompareVersions(std::string_view a, std::string_view b);

class RuntimeSystem {
 public:
  virtual ~RuntimeSystem() = default;
  // The installed runtime's version; nothing when none is installed.
  virtual std::optional<std::string> InstalledVersion() = 0;
  // An OK/Cancel box; true for OK.
  virtual bool AskOkCancel(std::string_view title, std::string_view text) = 0;
  virtual void ShowError(std::string_view title, std::string_view text) = 0;
  // The path the installer is downloaded to.
  virtual std::string InstallerPath() = 0;
  virtual Status Download(const std::string& path) = 0;
  // Refuses a file whose signature does not hold or whose signer is not the runtime's maker.
  virtual Status CheckSignature(const std::string& path) = 0;
  // Runs the file and waits for it: its exit status.
  virtual Result<int> RunAndWait(const std::string& path) = 0;
  virtual void Remove(const std::string& path) = 0;
};

// Succeeds when the runtime is present and recent enough, or was installed now.
Status EnsureRuntime(RuntimeSystem& system);

}  // namespace et::host::win32
