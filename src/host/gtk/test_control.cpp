/*
 * Runs scripts read from standard input in the page and prints how each one settles. Lines read
 * before the page is ready wait in a queue that PageReady drains in arrival order; later ones
 * start at once. Without the test hooks macro the factory returns null.
 */
#include "host/gtk/test_control.h"

#include <cstdio>
#include <cstdlib>

namespace et::host::gtk {

#ifdef EMBERTIDE_TEST_HOOKS
namespace {

void Print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // A piped stdout is block-buffered, so without the flush a reader waiting for this line could
  // hang.
  std::fflush(stdout);
}

}  // namespace

std::unique_ptr<TestControl> TestControl::FromEnvironment() {
  const char* on = std::getenv("EMBERTIDE_TEST_CONTROL");
  if (!on || std::string(on) != "1") return nullptr;
  std::unique_ptr<TestControl> control(new TestControl);
  GIOChannel* in = g_io_channel_unix_new(0);
  control->watch_ = g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), OnInput, control.get());
  // The watch holds its own reference to the channel.
  g_io_channel_unref(in);
  return control;
}

TestControl::~TestControl() {
  // The watch carries a raw pointer to this object, so it must not outlive it.
  if (watch_) g_source_remove(watch_);
}

void TestControl::PageReady(WebKitWebView* view) {
  Print("shown");
  view_ = view;
  for (const std::string& body : waiting_) Run(body);
  waiting_.clear();
}

gboolean TestControl::OnInput(GIOChannel* in, GIOCondition, gpointer self) {
  auto* control = static_cast<TestControl*>(self);
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus status = g_io_channel_read_line(in, &line, &len, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    // Returning G_SOURCE_REMOVE destroys the source; clearing the id keeps the destructor from
    // removing it again.
    control->watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  // A read can succeed in returning no line at all, which is treated like an empty one.
  std::string body(line ? line : "");
  g_free(line);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  if (body.empty()) return G_SOURCE_CONTINUE;
  if (control->view_) {
    control->Run(body);
  } else {
    control->waiting_.push_back(body);
  }
  return G_SOURCE_CONTINUE;
}

void TestControl::Run(const std::string& body) {
  // Scripts run asynchronously, so results come in the order they settle, not the order they were
  // read.
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
        if (!value) {
          Print(std::string("error ") + (err ? err->message : "?"));
          if (err) g_error_free(err);
          return;
        }
        // undefined has no JSON form and is printed as "null".
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        Print(std::string("result ") + (json ? json : "null"));
        g_free(json);
        g_object_unref(value);
      },
      nullptr);
}
#else
std::unique_ptr<TestControl> TestControl::FromEnvironment() { return nullptr; }
TestControl::~TestControl() = default;
void TestControl::PageReady(WebKitWebView*) {}
#endif

}  // namespace et::host::gtk
