// Test-only remote control of the page, compiled into builds with test hooks only (never into
// a release build). With EMBERTIDE_TEST_CONTROL=1 in the environment the host reads one script
// per line from standard input and runs each in the page, after the first load, as the body of
// an async function (it may await). It writes on standard output "shown" once the window first
// shows, then "result <JSON>" or "error <text>" for each script as it settles.
#include "host/gtk/window_host.h"

#ifdef EMBERTIDE_TEST_HOOKS
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#endif

namespace et::host::gtk {

#ifdef EMBERTIDE_TEST_HOOKS
namespace {

struct TestControl {
  WebKitWebView* view = nullptr;  // set once the page is ready
  std::deque<std::string> waiting;  // scripts read before the page was ready
};
TestControl* control = nullptr;

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void RunScript(const std::string& body) {
  webkit_web_view_call_async_javascript_function(
      control->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
        if (!value) {
          Print(std::string("error ") + (err ? err->message : "?"));
          if (err) g_error_free(err);
          return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        Print(std::string("result ") + (json ? json : "null"));
        g_free(json);
        g_object_unref(value);
      },
      nullptr);
}

gboolean OnInput(GIOChannel* in, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus status = g_io_channel_read_line(in, &line, &len, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
  std::string body(line ? line : "");
  g_free(line);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return G_SOURCE_CONTINUE;
  if (control->view) {
    RunScript(body);
  } else {
    control->waiting.push_back(body);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void WindowHost::StartTestControl() {
  const char* on = std::getenv("EMBERTIDE_TEST_CONTROL");
  if (!on || std::string(on) != "1") return;
  control = new TestControl;
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), OnInput, nullptr);
  g_io_channel_unref(in);
}

void WindowHost::OnTestPageReady() {
  if (!control) return;
  Print("shown");
  control->view = view_;
  for (const std::string& body : control->waiting) RunScript(body);
  control->waiting.clear();
}
#else
void WindowHost::StartTestControl() {}
void WindowHost::OnTestPageReady() {}
#endif

}  // namespace et::host::gtk
