#include "host/gtk/window_host.h"

#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro would hide ours
#endif
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

#include "host/desktop_host.h"
#include "host/embedded_files.h"

namespace et {
extern const std::span<const EmbeddedFile> kWindowIcons;
}

namespace et::host {

std::unique_ptr<Host> NewDesktopHost() { return std::make_unique<gtk::WindowHost>(); }

namespace gtk {
namespace {

// This process's launch as a later launch would hand it over: arguments and working folder.
SecondLaunch ThisLaunch() {
  SecondLaunch self;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = all.find('\0');  // skip the program name
  while (start != std::string::npos && start + 1 < all.size()) {
    size_t end = all.find('\0', start + 1);
    self.Args.push_back(all.substr(start + 1, end - start - 1));
    start = end;
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof(cwd))) self.WorkingDir = cwd;
  return self;
}

std::string Hex(Rgba c) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "#%02x%02x%02x", c.R, c.G, c.B);
  return buf;
}

// Frameless with the window manager's shadow: a title bar widget that is never shown keeps
// client-side decorations (and so the compositor's shadow); without a compositor GTK draws a
// solid frame instead, which the style removes.
void StyleWindow(GtkWindow* window, Rgba bg) {
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rules = "window { background-color: " + Hex(bg) + "; }\n"
                      "window.solid-csd decoration { border: none; box-shadow: none; margin: 0; padding: 0; }\n";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void SetIcons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const EmbeddedFile& f : kWindowIcons) {
    GInputStream* in = g_memory_input_stream_new_from_data(f.Data.data(), static_cast<gssize>(f.Data.size()), nullptr);
    if (GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) icons = g_list_append(icons, pix);
    g_object_unref(in);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowHost*>(self)->Quit();
  return TRUE;  // the quit sequence closes the window
}

gboolean OnSignal(gpointer self) {
  static_cast<WindowHost*>(self)->Quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

WindowHost::~WindowHost() {
  if (startup_.joinable()) startup_.join();
}

HostContext WindowHost::Context() { return HostContext{et::Context::Background(), this}; }

bool WindowHost::Post(std::function<void()> fn) {
  MutexLock lock(mu_);
  return PostLocked(std::move(fn));
}

bool WindowHost::PostLocked(std::function<void()> fn) {
  using Fn = std::function<void()>;
  if (!running_) return false;
  // Always through the loop, never inline: before the loop runs, an invoke would run `fn` on
  // the calling thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
  return true;
}

Status WindowHost::Run(Settings settings) {
  settings_ = std::move(settings);
  if (!settings_.SingleInstanceId.empty()) {
    auto outcome = instance_.Claim(settings_.SingleInstanceId, ThisLaunch(), settings_.OnSecondLaunch);
    if (outcome == SingleInstance::Outcome::HandedOver) return {};
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return Fail(Error::New("fenêtre impossible à ouvrir : aucun affichage (DISPLAY ou WAYLAND_DISPLAY)"));
  }
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  loop_ = g_main_loop_new(nullptr, FALSE);
  {
    MutexLock lock(mu_);
    running_ = true;
  }
  BuildWindow();
  g_unix_signal_add(SIGINT, OnSignal, this);
  g_unix_signal_add(SIGTERM, OnSignal, this);
  test_control_ = TestControl::FromEnvironment();

  // The start-up hook works while the page loads; its events wait for the page (DeliverEvents).
  if (settings_.OnStartup) startup_ = std::thread([this] { settings_.OnStartup(Context()); });
  webkit_web_view_load_uri(view_, "embertide://app/index.html");

  g_main_loop_run(loop_);

  {
    MutexLock lock(mu_);
    running_ = false;
  }
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
  gdk_display_flush(gdk_display_get_default());
  Close();
  return {};
}

void WindowHost::Close() {
  {
    MutexLock lock(mu_);
    running_ = false;
  }
  if (startup_.joinable()) startup_.join();
  // A page call still running finishes with the controller intact; its answer has nowhere to go.
  calls_.wait();
  std::vector<std::shared_ptr<PageReply>> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(unanswered_);
  }
  dropped.clear();
  if (settings_.OnShutdown) settings_.OnShutdown(Context());
}

void WindowHost::BuildWindow() {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, settings_.Title.c_str());
  gtk_window_set_resizable(window_, settings_.Resizable);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (settings_.Frameless) gtk_window_set_titlebar(window_, gtk_event_box_new());
  StyleWindow(window_, settings_.Background);
  SetIcons(window_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  view_events_.OnCall = [this](JSCValue* message, WebKitScriptMessageReply* reply) { OnCall(message, reply); };
  view_events_.OnDrag = [this] { StartMove(); };
  view_events_.OnLoad = [this](WebKitLoadEvent event) { OnLoadChanged(event); };
  view_events_.OnProcessGone = [this] { OnWebProcessGone(); };
  view_ = NewWebView(settings_, &view_events_);
  gtk_widget_set_size_request(GTK_WIDGET(view_), settings_.Width, settings_.Height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(GTK_WIDGET(window_));
}

void WindowHost::ShowFirstTime() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void WindowHost::Emit(std::string_view name, std::vector<std::string> args) {
  std::string array = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) array += ',';
    array += args[i];
  }
  array += ']';
  MutexLock lock(mu_);
  if (!running_) return;
  events_.emplace_back(std::string(name), std::move(array));
  if (delivery_posted_) return;
  delivery_posted_ = PostLocked([this] { DeliverEvents(); });
}

void WindowHost::Minimise() {
  Post([this] { gtk_window_iconify(window_); });
}

void WindowHost::Unminimise() {
  Post([this] { gtk_window_deiconify(window_); });
}

void WindowHost::Show() {
  Post([this] {
    gtk_widget_show(GTK_WIDGET(window_));
    // Focus-stealing prevention lets a window come forward only with a recent user time; the
    // hand-over is the user's action, so the server's current time is the honest one.
    guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gw && GDK_IS_X11_WINDOW(gw)) now = gdk_x11_get_server_time(gw);
#endif
    gtk_window_present_with_time(window_, now);
  });
}

void WindowHost::Quit() {
  Post([this] { g_main_loop_quit(loop_); });
}

void WindowHost::ReleaseSingleInstance() { instance_.Release(); }

void WindowHost::StartMove() {
  GdkEvent* press = std::exchange(view_events_.Press, nullptr);
  if (!press) return;  // the button is already up: no move
  guint32 time = gdk_event_get_time(press);
  // The move starts where the press was, so the point pressed stays under the pointer.
  gdouble x = 0, y = 0;
  gdk_event_get_root_coords(press, &x, &y);
  // The window manager takes the pointer and the web view never sees this button's release, so
  // it would take the next click for the end of this one. Give it the release now.
  GdkEvent* release = gdk_event_copy(press);
  release->type = GDK_BUTTON_RELEASE;
  release->button.state |= GDK_BUTTON1_MASK;
  gtk_widget_event(GTK_WIDGET(view_), release);
  gdk_event_free(release);
  gdk_event_free(press);
  gtk_window_begin_move_drag(window_, 1, static_cast<gint>(x), static_cast<gint>(y), time);
}

void WindowHost::OnWebProcessGone() {
  GtkWidget* dialog = gtk_message_dialog_new(window_ && gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr,
                                             GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             kWebProcessGone);
  gtk_window_set_title(GTK_WINDOW(dialog), settings_.Title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Cancel a running update and close the log as any quit does, then end with -1: the web
  // engine cannot be shut down cleanly without its process.
  Close();
  std::_Exit(255);
}

void WindowHost::OnLoadChanged(WebKitLoadEvent event) {
  if (event != WEBKIT_LOAD_FINISHED || page_ready_) return;
  page_ready_ = true;
  ShowFirstTime();
  DeliverEvents();
  if (test_control_) test_control_->PageReady(view_);
}

void WindowHost::OnCall(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PageReply>(reply, jsc_value_get_context(message));
  std::string method, args;
  const bool readable = ReadCall(message, &method, &args);
  const Binding* binding = nullptr;
  for (const Binding& b : settings_.Bindings) {
    if (b.Name == method) binding = &b;
  }
  if (!readable || !binding) {
    pending->Answer(Fail(Error::New("no method \"" + method + "\" on the launcher")));
    return;
  }
  // Each call runs on a task of its own and answers on the UI thread. Run waits for the tasks
  // once the window has closed.
  calls_.start([this, pending = std::move(pending), call = binding->Call, args = std::move(args)]() mutable {
    Answer(std::move(pending), call(args));
  });
}

void WindowHost::Answer(std::shared_ptr<PageReply> reply, Result<std::string> result) {
  MutexLock lock(mu_);
  if (!running_) {
    unanswered_.push_back(std::move(reply));
    return;
  }
  // The posted function holds the only reference, so the reply ends on the UI thread.
  PostLocked([reply = std::move(reply), result = std::move(result)] { reply->Answer(result); });
}

void WindowHost::DeliverEvents() {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    MutexLock lock(mu_);
    delivery_posted_ = false;
    if (!page_ready_ || !view_) return;  // held until the first load has finished
    batch.swap(events_);
  }
  // One call after another keeps the emitters' order.
  for (auto& [name, args] : batch) DeliverEvent(view_, name, args);
}

}  // namespace gtk
}  // namespace et::host
