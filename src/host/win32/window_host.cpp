#include "host/win32/window_host.h"

#include <dwmapi.h>
#include <objbase.h>

#include <cstdlib>
#include <utility>

#include "base/os/process.h"
#include "base/os/windows/wide.h"
#include "base/os/working_dir.h"
#include "host/desktop_host.h"
#include "host/embedded_files.h"
#include "host/win32/runtime_check.h"
#include "host/win32/runtime_system.h"
#include "host/win32/webview2_runtime.h"

namespace et {
extern const std::span<const EmbeddedFile> kWindowIcons;
}

namespace et::host {

std::unique_ptr<Host> NewDesktopHost() { return std::make_unique<win32::WindowHost>(); }

namespace win32 {
namespace {

constexpr UINT kRunPosted = WM_APP + 1;  // "run the queue of posted work"; carries nothing
constexpr const wchar_t* kWindowClass = L"EmberTideWindow";
// Dark title and borders; 19 before Windows 10 build 18985 (mingw's headers name neither).
constexpr DWORD kImmersiveDarkMode = 20, kImmersiveDarkModeOld = 19;

// The window's DPI: per window where the system offers it (Windows 10 1607 and later), else the
// screen's.
UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static auto get = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (get) return get(window);
  HDC dc = GetDC(window);
  UINT dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSX));
  ReleaseDC(window, dc);
  return dpi ? dpi : 96;
}

// The icon at `size` pixels: from the program's icon resource (id 1), or else drawn from the
// embedded PNG nearest above it.
HICON LoadIconAt(int size) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  if (auto icon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR)))
    return icon;
  const EmbeddedFile* best = nullptr;
  for (const EmbeddedFile& f : kWindowIcons) {
    int px = std::atoi(std::string(f.Path.substr(f.Path.find('-') + 1)).c_str());
    int best_px = best ? std::atoi(std::string(best->Path.substr(best->Path.find('-') + 1)).c_str()) : 0;
    if (!best || (px >= size && (best_px < size || px < best_px)) || (best_px < size && px > best_px)) best = &f;
  }
  if (!best) return nullptr;
  return CreateIconFromResourceEx(const_cast<BYTE*>(best->Data.data()), static_cast<DWORD>(best->Data.size()), TRUE,
                                  0x00030000, size, size, LR_DEFAULTCOLOR);
}

void ApplyDarkTheme(HWND window) {
  HIGHCONTRASTW contrast{sizeof(contrast), 0, nullptr};
  if (SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0) && (contrast.dwFlags & HCF_HIGHCONTRASTON))
    return;
  BOOL dark = TRUE;
  if (FAILED(DwmSetWindowAttribute(window, kImmersiveDarkMode, &dark, sizeof(dark))))
    DwmSetWindowAttribute(window, kImmersiveDarkModeOld, &dark, sizeof(dark));
}

bool TestHook([[maybe_unused]] const char* name) {
#ifdef EMBERTIDE_TEST_HOOKS
  const char* v = std::getenv(name);
  return v && *v && std::string_view(v) != "0";
#else
  return false;
#endif
}

}  // namespace

WindowHost::~WindowHost() {
  if (startup_.joinable()) startup_.join();
}

HostContext WindowHost::Context() { return HostContext{.Ctx = et::Context::Background(), .Host = this}; }

Status WindowHost::Run(Settings settings) {
  settings_ = std::move(settings);
  // Window tests where no web view runtime exists: the window alone, shown at once.
  const bool with_web_view = !TestHook("EMBERTIDE_TEST_WINDOW_ONLY");
  if (with_web_view) {
    WindowsRuntimeSystem system;
    if (Status s = EnsureRuntime(system); !s) return s;
  }
  // A later launch hands its arguments and working folder over and ends here.
  if (!settings_.SingleInstanceId.empty()) {
    SecondLaunch self{ProgramArguments(0, nullptr), WorkingDir().value_or("")};
    if (instance_.Claim(settings_.SingleInstanceId, self, settings_.OnSecondLaunch) == SingleInstance::Outcome::HandedOver)
      return {};
  }
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (Status s = MakeWindow(); !s) {
    if (SUCCEEDED(com)) CoUninitialize();
    return s;
  }
  {
    MutexLock lock(mu_);
    running_ = true;
    posting_window_ = window_;
  }
  if (with_web_view) {
    StartWebView();
  } else {
    ShowFirstTime();
  }
  // The start-up hook works while the page loads; its events wait for the page (PageSession).
  if (settings_.OnStartup) startup_ = std::thread([this] { settings_.OnStartup(Context()); });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  Finish();
  if (SUCCEEDED(com)) CoUninitialize();
  return {};
}

Status WindowHost::MakeWindow() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  const Rgba& bg = settings_.Background;
  background_ = CreateSolidBrush(RGB(bg.R, bg.G, bg.B));
  icons_[0] = LoadIconAt(GetSystemMetrics(SM_CXICON));
  icons_[1] = LoadIconAt(GetSystemMetrics(SM_CXSMICON));
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = inst;
  wc.hbrBackground = background_;
  wc.hIcon = icons_[0];
  wc.hIconSm = icons_[1];
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return Fail(Error::New("fenêtre impossible à créer : classe refusée (" + std::to_string(GetLastError()) + ")"));
  }
  DWORD style = settings_.Frameless ? WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU
                                    : WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  if (settings_.Resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;

  // Made on the monitor under the pointer, so that its DPI is the one the size is scaled by.
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &mi);
  const RECT area = mi.rcWork;
  window_ = CreateWindowExW(0, kWindowClass, WidenUtf8(settings_.Title).c_str(), style, area.left, area.top,
                            settings_.Width, settings_.Height, nullptr, nullptr, inst, this);
  if (!window_) {
    return Fail(Error::New("fenêtre impossible à créer (" + std::to_string(GetLastError()) + ")"));
  }
  // Scaled first, then centred: centring the unscaled size would push a scaled window off a
  // high-DPI screen. A window larger than the work area keeps its top left corner on it.
  const UINT dpi = DpiOf(window_);
  const int w = MulDiv(settings_.Width, static_cast<int>(dpi), 96);
  const int h = MulDiv(settings_.Height, static_cast<int>(dpi), 96);
  const int x = std::max<int>(area.left, area.left + (area.right - area.left - w) / 2);
  const int y = std::max<int>(area.top, area.top + (area.bottom - area.top - h) / 2);
  SetWindowPos(window_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  ApplyDarkTheme(window_);
  return {};
}

LRESULT CALLBACK WindowHost::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<WindowHost*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<WindowHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self ? self->Handle(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WindowHost::Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunPosted:
      RunPosted();
      return 0;
    case WM_ACTIVATE: {
      // The system's drop shadow, which a frameless window keeps only with the frame extended.
      MARGINS margins{1, 1, 1, 1};
      DwmExtendFrameIntoClientArea(hwnd, &margins);
      break;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (web_) web_->Resize(LOWORD(lp), HIWORD(lp));
      break;
    case WM_CLOSE:  // Alt+F4, the taskbar's close
      Close();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process ends once this returns: the whole quit path runs here.
      if (wp) {
        Close();
        Finish();
      }
      return 0;
    case WM_DESTROY: {
      MutexLock lock(mu_);
      running_ = false;
      posting_window_ = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

bool WindowHost::Post(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (!running_ || !posting_window_) return false;
  const bool first = posted_.empty();
  posted_.push_back(std::move(fn));
  // One message for a queue that was empty: the queue, not the message, keeps the order.
  if (first) PostMessageW(posting_window_, kRunPosted, 0, 0);
  return true;
}

void WindowHost::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    MutexLock lock(mu_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) {
    if (!window_) return;  // quit by an earlier one: the rest is dropped
    fn();
  }
}

void WindowHost::Emit(std::string_view name, std::vector<std::string> args) {
  std::string array = "[";
  for (size_t i = 0; i < args.size(); ++i) array += (i ? "," : "") + args[i];
  array += "]";
  Post([this, name = std::string(name), array = std::move(array)] {
    if (session_) session_->Emit(name, array);
  });
}

void WindowHost::Minimise() {
  Post([this] { ShowWindow(window_, SW_MINIMIZE); });
}

void WindowHost::Unminimise() {
  Post([this] {
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
  });
}

void WindowHost::Show() {
  Post([this] {
    shown_ = true;
    ShowWindow(window_, SW_SHOW);
    BringWindowToTop(window_);
    SetForegroundWindow(window_);
  });
}

void WindowHost::Quit() {
  Post([this] { Close(); });
}

void WindowHost::ShowFirstTime() {
  if (shown_) return;
  shown_ = true;
  ShowWindow(window_, SW_SHOW);
  SetForegroundWindow(window_);
}

void WindowHost::StartMove() {
  // The system's own move, as if the press had been on a title bar.
  POINT p{0, 0};
  GetCursorPos(&p);
  ReleaseCapture();
  SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(p.x, p.y));
}

void WindowHost::StartWebView() {
  PageSessionHooks hooks;
  hooks.Dispatch = [this](int64_t id, const Binding& binding, std::string args) {
    // Each call runs on a task of its own and answers on the UI thread.
    calls_.start([this, id, call = binding.Call, args = std::move(args)] {
      Result<std::string> result = call(args);
      Post([this, id, result = std::move(result)] {
        if (session_) session_->Answer(id, result);
      });
    });
  };
  hooks.Drag = [this] { StartMove(); };
  hooks.FirstLoad = [this] { ShowFirstTime(); };
  hooks.BrowserGone = [this] {
    MessageBoxW(window_, WidenUtf8(kBrowserGone).c_str(), L"Error", MB_OK | MB_ICONERROR);
    ExitProcess(static_cast<UINT>(-1));
  };
  session_ = std::make_unique<PageSession>(settings_, std::move(hooks));
  CreateWebRuntime(window_, settings_.WebDataFolder, session_.get(), [this](Result<std::unique_ptr<WebRuntime>> web) {
    if (!web) {
      // Nothing to show the page in: said once, then the quit path.
      MessageBoxW(window_, WidenUtf8(web.error().message()).c_str(), L"Error", MB_OK | MB_ICONERROR);
      Close();
      return;
    }
    web_ = std::move(*web);
    RECT r{};
    GetClientRect(window_, &r);
    web_->Resize(r.right - r.left, r.bottom - r.top);
    session_->Start(web_.get());
  });
}

void WindowHost::Close() {
  if (!window_) return;
  HWND w = std::exchange(window_, nullptr);
  web_.reset();
  DestroyWindow(w);
}

void WindowHost::Finish() {
  if (finished_) return;
  finished_ = true;
  {
    MutexLock lock(mu_);
    running_ = false;
    posted_.clear();
  }
  if (startup_.joinable()) startup_.join();
  // A page call still running finishes with the controller intact; its answer has nowhere to go.
  calls_.wait();
  session_.reset();
  if (settings_.OnShutdown) settings_.OnShutdown(Context());
  for (HICON& icon : icons_) {
    if (icon) DestroyIcon(std::exchange(icon, nullptr));
  }
  if (background_) DeleteObject(std::exchange(background_, nullptr));
}

}  // namespace win32
}  // namespace et::host
