// record-args: a stand-in game for the launcher's Windows tests. Writes, beside itself in
// "started.json", the arguments it received (read from its UTF-16 command line), its working
// folder, and the kind of each standard handle ("char" for the null device, "none" when absent,
// else "file", "pipe" or "other"), then ends.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* Kind(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (!h || h == INVALID_HANDLE_VALUE) return "none";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "file";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "other";
  }
}

}  // namespace

int main() {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::string json = "{\"args\":[";
  for (int i = 1; i < n; ++i) json += (i > 1 ? "," : "") + Quoted(Utf8(argv[i]));
  wchar_t cwd[4096];
  ::GetCurrentDirectoryW(4096, cwd);
  json += "],\"cwd\":" + Quoted(Utf8(cwd));
  json += std::string(",\"stdin\":\"") + Kind(STD_INPUT_HANDLE) + "\",\"stdout\":\"" + Kind(STD_OUTPUT_HANDLE) +
          "\",\"stderr\":\"" + Kind(STD_ERROR_HANDLE) + "\"}\n";
  std::wstring out(4096, L'\0');
  out.resize(::GetModuleFileNameW(nullptr, out.data(), 4096));
  out = out.substr(0, out.find_last_of(L'\\') + 1) + L"started.json";
  HANDLE f = ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  ::WriteFile(f, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
  ::CloseHandle(f);
  return 0;
}
