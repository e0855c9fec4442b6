/*
 * Answers the web view's requests from an in-memory list of page files and routes the page's
 * messages to bound methods. PagePath is the shared gate: requests, navigation and message sources
 * all go through it. Start must come first, since replies and events are posted through the
 * runtime pointer it stores.
 */
#include "host/win32/page_session.h"

#include "host/bridge_script.h"
#include "host/win32/web_messages.h"

namespace et::host::win32 {

std::optional<std::string> PagePath(std::string_view uri) {
  // The origin must end right there: "https://app.embertide.invalid.example/" is elsewhere.
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  uri.remove_prefix(kPageOrigin.size());
  if (!uri.empty() && uri.front() != '/') return std::nullopt;
  // After the origin, "/a/b.js?v=2" becomes "a/b.js", and "/?x" becomes empty and so "index.html".
  // Nothing is percent-decoded, so OnRequest matches the text exactly.
  uri = uri.substr(0, uri.find_first_of("?#"));
  while (uri.starts_with('/')) uri.remove_prefix(1);
  return std::string(uri.empty() ? "index.html" : uri);
}

PageSession::PageSession(const Settings& settings, PageSessionHooks hooks)
    : settings_(settings), hooks_(std::move(hooks)) {}

void PageSession::Start(WebRuntime* runtime) {
  runtime_ = runtime;
  runtime_->SetBackground(settings_.Background);
  std::vector<std::string> names;
  for (const Binding& b : settings_.Bindings) names.push_back(b.Name);
  // Added before Navigate so that the start page already has the bridge when it loads.
  runtime_->AddDocumentStartScript(BridgeScript(names, BridgeTransport::WebMessages));
  runtime_->Navigate(std::string(kStartPage));
}

WebResponse PageSession::OnRequest(std::string_view uri) {
  // Anything off our origin is answered here, so the browser never sends it.
  auto path = PagePath(uri);
  if (!path) return {.Status = 403, .Reason = "Forbidden", .Headers = {}, .Body = {}};
  for (const PageFile& f : settings_.Page) {
    if (f.Path == *path) return {.Status = 200, .Reason = "OK", .Headers = PageHeaders(f.Path), .Body = f.Content};
  }
  return {.Status = 404, .Reason = "Not Found", .Headers = {}, .Body = {}};
}

bool PageSession::AllowNavigation(std::string_view uri) { return PagePath(uri).has_value(); }

void PageSession::OnMessage(std::string_view source, std::string_view text) {
  if (!PagePath(source)) return;  // only our own page may call
  auto message = DecodePageMessage(text);
  if (!message) return;
  if (message->Drag) {
    if (hooks_.Drag) hooks_.Drag();
    return;
  }
  // Relies on the decoder filling Call whenever Drag is false.
  PageCall& call = *message->Call;
  for (const Binding& b : settings_.Bindings) {
    if (b.Name == call.Method) {
      // Dispatch, unlike the other hooks, is called unchecked and must be set.
      hooks_.Dispatch(call.Id, b, std::move(call.Args));
      return;
    }
  }
  Answer(call.Id, Fail(Error::New("no method \"" + call.Method + "\" on the launcher")));
}

void PageSession::Answer(int64_t id, const Result<std::string>& result) { runtime_->PostJson(EncodeReply(id, result)); }

void PageSession::Emit(std::string_view name, std::string_view args) {
  std::string text = EncodeEvent(name, args);
  if (!loaded_) {
    // Encoded text is stored because the views passed in may not outlive this call.
    held_events_.push_back(std::move(text));
    return;
  }
  runtime_->PostJson(text);
}

void PageSession::OnNavigationCompleted(bool success) {
  // A failed load keeps events held; later loads stop here, so FirstLoad runs at most once.
  if (!success || loaded_) return;
  loaded_ = true;
  // Flushed before FirstLoad, so events that hook emits come after the held ones.
  for (const std::string& text : held_events_) runtime_->PostJson(text);
  held_events_.clear();
  if (hooks_.FirstLoad) hooks_.FirstLoad();
}

void PageSession::OnBrowserGone() {
  if (hooks_.BrowserGone) hooks_.BrowserGone();
}

}  // namespace et::host::win32
