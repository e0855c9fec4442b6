// The runtime check's steps on Windows: the installed runtime's version from the registry, the
// message boxes, the installer's download, signature check and run. Windows only.
#pragma once

#include "host/win32/runtime_check.h"

namespace et::host::win32 {

// Where the installer comes from.
inline constexpr const char* kBootstrapperUrl = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
// The subject (common and organisation name) of the certificate the installer must be signed with.
inline constexpr const char* kRuntimeSigner = "Microsoft Corporation";

class WindowsRuntimeSystem final : public RuntimeSystem {
 public:
  std::optional<std::string> InstalledVersion() override;
  bool AskOkCancel(std::string_view title, std::string_view text) override;
  void ShowError(std::string_view title, std::string_view text) override;
  std::string InstallerPath() override;
  Status Download(const std::string& path) override;
  Status CheckSignature(const std::string& path) override;
  Result<int> RunAndWait(const std::string& path) override;
  void Remove(const std::string& path) override;
};

// WinVerifyTrust's verdict on `path`'s Authenticode signature, then its signer's subject, which
// must be `signer` in both the common and the organisation name.
Status CheckSignedBy(const std::string& path, std::string_view signer);

}  // namespace et::host::win32
