// Drives the Windows window host for the Wine tests (tests/e2e/test_windows_window.py).
//   window-probe window    the window alone (EMBERTIDE_TEST_WINDOW_ONLY=1): prints its place,
//                          minimises, restores and quits it from the start-up hook's thread
//   window-probe wait      the window alone, left to the test to close
//   window-probe runtime   a full start: the runtime check comes first; a failed start takes
//                          the launcher's fatal path (the error on standard error, status 1)
//   window-probe /silent   as the runtime's installer is run: leaves "<its path>.ran" and ends,
//                          so a test served this file sees whether it was run
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files/log.h"
#include "host/desktop_host.h"

namespace {

template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void DriveWindow(const et::host::HostContext& hc) {
  HWND w = nullptr;
  if (!WaitFor([&] { return (w = FindWindowW(L"EmberTideWindow", nullptr)) && IsWindowVisible(w); })) {
    Say("no window");
    et::host::Quit(hc);
    return;
  }
  RECT r{};
  GetWindowRect(w, &r);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
  Say("window " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) +
      " " + std::to_string(r.bottom - r.top) + " work " + std::to_string(mi.rcWork.left) + " " +
      std::to_string(mi.rcWork.top) + " " + std::to_string(mi.rcWork.right - mi.rcWork.left) + " " +
      std::to_string(mi.rcWork.bottom - mi.rcWork.top) + " style " + std::to_string(GetWindowLongW(w, GWL_STYLE)));
  et::host::Minimise(hc);
  Say(WaitFor([&] { return IsIconic(w) != 0; }) ? "minimised" : "not minimised");
  et::host::Unminimise(hc);
  Say(WaitFor([&] { return IsIconic(w) == 0; }) ? "restored" : "not restored");
  et::host::Show(hc);
  // Quit from this thread, which is not the window's.
  et::host::Quit(hc);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "/silent") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    CloseHandle(CreateFileW((std::wstring(self) + L".ran").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    return 0;
  }
  et::host::Settings s;
  s.Title = "EmberTide";
  s.Width = 960;
  s.Height = 600;
  s.Background = {14, 19, 29, 255};
  if (mode == "window") s.OnStartup = DriveWindow;
  s.OnShutdown = [](const et::host::HostContext&) { Say("shutdown"); };
  auto host = et::host::NewDesktopHost();
  if (auto st = host->Run(std::move(s)); !st) {
    std::fprintf(stderr, "%s %s\n", et::LogTimestamp().c_str(), st.error().message().c_str());
    return 1;
  }
  return 0;
}
