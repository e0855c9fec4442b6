/*
 * Finds the installed runtime's version in the registry, and downloads, verifies and runs its
 * installer. InstallerPath names a file in the temporary folder, and Download, CheckSignature,
 * RunAndWait and Remove each take that path. The object keeps nothing between calls, so the order
 * is the caller's to keep: RunAndWait starts whatever is at the path without checking it, and
 * CheckSignature must come after Download has closed the file. Failures of those steps come back
 * as a Status or Result.
 */
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/core/context.h"
#include "base/net/http.h"
#include "base/os/windows/wide.h"
#include "host/win32/runtime_system.h"

namespace et::host::win32 {
namespace {

// The runtime's registration with its updater: value "pv" holds the installed version.
constexpr const wchar_t* kClientKeys[] = {
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
};
constexpr int64_t kMaxInstaller = 64 << 20;

std::optional<std::string> ReadVersion(HKEY root, const wchar_t* key) {
  wchar_t buf[64];
  DWORD size = sizeof(buf);
  // `size` counts bytes, 128 here, not characters. A missing key, a value that is not a string and
  // a text over 63 characters all fail the call and read as not installed.
  if (RegGetValueW(root, key, L"pv", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return std::nullopt;
  std::string v = NarrowUtf16(buf);
  if (v.empty() || v == "0.0.0.0") return std::nullopt;  // left behind by an uninstall
  return v;
}

// Without EMBERTIDE_TEST_HOOKS the environment is not read at all; with it, an unset or empty
// variable still gives the built-in address.
std::string InstallerUrl() {
#ifdef EMBERTIDE_TEST_HOOKS
  // Tests serve their own file from this machine.
  if (const char* url = std::getenv("EMBERTIDE_TEST_BOOTSTRAPPER_URL"); url && *url) return url;
#endif
  return kBootstrapperUrl;
}

std::string CertName(PCCERT_CONTEXT cert, const char* oid) {
  wchar_t buf[256];
  // The count includes the terminating null, so 1 means the attribute is absent: "Microsoft
  // Corporation" gives 22 and a view of 21 characters.
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), buf, 256);
  return n > 1 ? NarrowUtf16(std::wstring_view(buf, n - 1)) : std::string();
}

}  // namespace

std::optional<std::string> WindowsRuntimeSystem::InstalledVersion() {
  std::optional<std::string> best;
  // Keeps the highest version seen, whatever the order of the keys; on a tie the earlier one
  // stays.
  auto consider = [&best](std::optional<std::string> v) {
    if (v && (!best || CompareVersions(*v, *best) > 0)) best = std::move(v);
  };
  for (const wchar_t* key : kClientKeys) consider(ReadVersion(HKEY_LOCAL_MACHINE, key));
  // Per-user installs register here. HKEY_CURRENT_USER\Software has no separate 32-bit view, so
  // only the plain key is read.
  consider(ReadVersion(HKEY_CURRENT_USER, kClientKeys[1]));
  return best;
}

bool WindowsRuntimeSystem::AskOkCancel(std::string_view title, std::string_view text) {
  // Closing the box with Escape or its close button returns IDCANCEL, so it counts as a refusal.
  return MessageBoxW(nullptr, WidenUtf8(text).c_str(), WidenUtf8(title).c_str(),
                     MB_OKCANCEL | MB_ICONWARNING | MB_SETFOREGROUND) == IDOK;
}

void WindowsRuntimeSystem::ShowError(std::string_view title, std::string_view text) {
  MessageBoxW(nullptr, WidenUtf8(text).c_str(), WidenUtf8(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

std::string WindowsRuntimeSystem::InstallerPath() {
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  // GetTempPathW's result ends with a backslash and its count leaves out the null, so the name is
  // appended directly.
  return NarrowUtf16(std::wstring_view(temp, n)) + std::string(kBootstrapperName);
}

Status WindowsRuntimeSystem::Download(const std::string& path) {
  const std::string url = InstallerUrl();
  // Opened before the request, so an unwritable path fails without using the network. A later
  // failure leaves a partial file for Remove.
  std::ofstream out(std::filesystem::path(WidenUtf8(path)), std::ios::binary | std::ios::trunc);
  if (!out) return Fail(Errorf("{} : écriture impossible", path));
  HttpClient http;
  auto sink = [&out, &path](std::span<const uint8_t> bytes) -> Status {
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return Fail(Errorf("{} : écriture impossible", path));
    return {};
  };
  auto response = http.Get(Context::Background(), url, {}, kMaxInstaller, sink);
  if (!response) return Fail(response.error());
  if (response->Status != 200) return Fail(Errorf("GET {} : statut {}", url, response->Status));
  // Closing flushes the stream's buffer, so a full disk may show only here; hence the second test.
  out.close();
  if (!out) return Fail(Errorf("{} : écriture impossible", path));
  return {};
}

Status WindowsRuntimeSystem::CheckSignature(const std::string& path) { return CheckSignedBy(path, kRuntimeSigner); }

Status CheckSignedBy(const std::string& path, std::string_view signer) {
  const std::wstring wide = WidenUtf8(path);
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  // VERIFY leaves its state open in hWVTStateData for the signer lookup below; the CLOSE call at
  // the end frees it. Return from between the two and that state leaks.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  Status result;
  if (verdict != ERROR_SUCCESS) {
    result = Fail(Errorf("{} : signature refusée (0x{:08x})", path, static_cast<uint32_t>(verdict)));
  } else {
    // The system accepts the signature; it must also be the runtime maker's own.
    CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(data.hWVTStateData);
    // Signer 0 is the primary one, FALSE asks for no countersigner, and certificate 0 in its chain
    // is the signing certificate itself. These pointers belong to the state and die with it.
    CRYPT_PROVIDER_SGNR* sgnr = prov ? WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = sgnr ? WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
    if (!cert || !cert->pCert) {
      result = Fail(Errorf("{} : signataire introuvable", path));
    } else {
      std::string common = CertName(cert->pCert, szOID_COMMON_NAME);
      std::string org = CertName(cert->pCert, szOID_ORGANIZATION_NAME);
      // Both names must match exactly; a missing one reads as empty and is refused.
      if (common != signer || org != signer) {
        result = Fail(Errorf("{} : signé par « {} » ({}), pas par {}", path, common, org, signer));
      }
    }
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

Result<int> WindowsRuntimeSystem::RunAndWait(const std::string& path) {
  // The quotes keep a path with spaces in one piece. CreateProcessW may write into the command
  // line, so it needs this mutable buffer.
  std::wstring command = L"\"" + WidenUtf8(path) + L"\" /silent /install";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return Fail(Errorf("{} : démarrage impossible ({})", path, GetLastError()));
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

void WindowsRuntimeSystem::Remove(const std::string& path) { DeleteFileW(WidenUtf8(path).c_str()); }

}  // namespace et::host::win32
