/*
 * Builds the WebKitGTK view and carries traffic between it and the host. Page files are answered
 * from settings.Page through a custom scheme, while navigation to other origins is ignored. A page
 * call reaches the owner through OnCall; ReadCall extracts its method and arguments, and PageReply
 * settles the page's promise. Events go the other way through DeliverEvent. The signal handlers
 * share one WebViewEvents object, passed to them as a raw pointer.
 */
#include "host/gtk/web_view.h"

#include <libsoup/soup.h>

#include <vector>

#include "base/encoding/json.h"
#include "host/embedded_files.h"
#include "host/bridge_script.h"
#include "host/page_headers.h"

namespace et::host::gtk {
namespace {

// This is the scheme registered with WebKit, and kOrigin below must begin with it: if only one
// changed, OurOrigin would reject the page's own requests.
constexpr const char* kScheme = "embertide";
constexpr const char* kOrigin = "embertide://app";
// Every address outside the page goes through this proxy, which no connection can reach: a TCP
// connection to the broadcast address is refused by the system before any packet leaves. The
// page's own files never touch the network, so this only stops what the web engine would open
// by itself (a preconnect hint, a link about to open a window).
constexpr const char* kUnreachableProxy = "http://255.255.255.255:9";

bool OurOrigin(const char* uri) {
  std::string_view u = uri ? uri : "";
  return u.starts_with(kOrigin) && (u.size() == std::string_view(kOrigin).size() || u[std::string_view(kOrigin).size()] == '/');
}

void ServePageFile(WebKitURISchemeRequest* request, gpointer self) {
  const Settings& settings = *static_cast<const Settings*>(self);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  while (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const PageFile* file = nullptr;
  if (OurOrigin(webkit_uri_scheme_request_get_uri(request))) {
    for (const PageFile& f : settings.Page) {
      if (f.Path == path) file = &f;
    }
  }
  if (!file) {
    // The explicit length is needed because a string_view need not end with a null character.
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s : fichier absent de la page",
                              static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream borrows the bytes, with no copy and no free function, so the page's content must
  // stay in place while WebKit reads it.
  GInputStream* in = g_memory_input_stream_new_from_data(file->Content.data(), static_cast<gssize>(file->Content.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(file->Content.size()));
  std::string type(ContentTypeOf(file->Path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : PageHeaders(file->Path)) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps the references it needs; these release our own.
  g_object_unref(response);
  g_object_unref(in);
}

// Navigation stays on our origin; new windows are never opened.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (OurOrigin(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    // TRUE says the decision has been made here, so WebKit's default handler does not run.
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those about responses, are left to WebKit's default.
  return FALSE;
}

// Connected to "context-menu" and "print", where TRUE means handled: neither the menu nor the
// print dialog appears.
gboolean Refuse() { return TRUE; }

gboolean OnPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Zooming with the control key and the wheel (or a touchpad's scroll) is off.
gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer) { return (event->state & GDK_CONTROL_MASK) != 0; }

// Keeps a copy because GTK's event is only valid during the signal. A double click also sends a
// GDK_2BUTTON_PRESS, which the type test leaves out. FALSE lets the press continue to the page.
gboolean OnPress(GtkWidget*, GdkEventButton* event, gpointer events) {
  GdkEvent** press = &static_cast<WebViewEvents*>(events)->Press;
  if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
    // A press may still be held if its release never reached this widget.
    if (*press) gdk_event_free(*press);
    *press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;
}

gboolean OnRelease(GtkWidget*, GdkEventButton* event, gpointer events) {
  GdkEvent** press = &static_cast<WebViewEvents*>(events)->Press;
  if (event->button == 1 && *press) {
    gdk_event_free(*press);
    *press = nullptr;
  }
  return FALSE;
}

}  // namespace

// Takes its own references so that the reply can be answered after the signal handler has
// returned.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void PageReply::Answer(const Result<std::string>& result) {
  if (!result) {
    webkit_script_message_reply_return_error_message(reply_, result.error().message().c_str());
    return;
  }
  // The JSON goes back as a plain string; the bridge script parses it in the page.
  JSCValue* text = jsc_value_new_string(context_, result->c_str());
  webkit_script_message_reply_return_value(reply_, text);
  g_object_unref(text);
}

// The context, settings and content manager are prepared first, then handed to the view at
// construction, and the signals are connected last.
WebKitWebView* NewWebView(const Settings& settings, WebViewEvents* events) {
  // An ephemeral context keeps website data in memory, not on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The cast only fits the settings into a gpointer; ServePageFile reads them back as const.
  webkit_web_context_register_uri_scheme(context, kScheme, ServePageFile, const_cast<Settings*>(&settings), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Lets WebKit treat the page as a secure context, as it would an https one.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // The null list means that no host bypasses the proxy.
  WebKitNetworkProxySettings* nowhere = webkit_network_proxy_settings_new(kUnreachableProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, nowhere);
  webkit_network_proxy_settings_free(nowhere);

  WebKitSettings* web = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(web, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web, FALSE);
  webkit_settings_set_enable_page_cache(web, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(web, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web, FALSE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::vector<std::string> names;
  for (const Binding& b : settings.Bindings) names.push_back(b.Name);
  // With the default transport the script posts to the two handlers registered below, so the names
  // must match.
  std::string bridge = BridgeScript(names);
  // Injected in the top frame only, so an inner frame does not get window.embertide from this
  // script.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandler, nullptr);
  webkit_user_content_manager_register_script_message_handler(content, kDragHandler);
  // The detail after "::" limits the signal to messages posted to that handler.
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kCallHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer events) -> gboolean {
                     // The callbacks are called without a test, and an empty std::function throws,
                     // so the owner must set them before the page can trigger them.
                     static_cast<WebViewEvents*>(events)->OnCall(message, reply);
                     return TRUE;
                   }),
                   events);
  g_signal_connect(content, (std::string("script-message-received::") + kDragHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer events) {
                     static_cast<WebViewEvents*>(events)->OnDrag();
                   }),
                   events);

  // The context and content manager are construct-only properties, hence g_object_new with all
  // three passed at once.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", web,
                                            "user-content-manager", content, nullptr));
  // The view now holds its own references.
  g_object_unref(context);
  g_object_unref(web);
  g_object_unref(content);

  // Scales 0 to 255 channels to GDK's 0 to 1 range: 51 becomes 0.2.
  GdkRGBA bg{settings.Background.R / 255.0, settings.Background.G / 255.0, settings.Background.B / 255.0,
             settings.Background.A / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(Refuse), nullptr);
  g_signal_connect(view, "print", G_CALLBACK(Refuse), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(OnPermission), nullptr);
  g_signal_connect(view, "scroll-event", G_CALLBACK(OnScroll), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(OnPress), events);
  g_signal_connect(view, "button-release-event", G_CALLBACK(OnRelease), events);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer events) {
                     static_cast<WebViewEvents*>(events)->OnLoad(event);
                   }),
                   events);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer events) {
                     // A crash or an exceeded memory limit is reported; a termination requested
                     // through the API is not.
                     if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
                       static_cast<WebViewEvents*>(events)->OnProcessGone();
                   }),
                   events);
  // As a new GTK widget the view carries a floating reference, which the container it is added to
  // takes over.
  return view;
}

bool ReadCall(JSCValue* message, std::string* method, std::string* args) {
  *args = "[]";
  // The argument text has already been set to an empty array, so it is valid JSON even on this
  // early return.
  if (!jsc_value_is_string(message)) return false;
  bool readable = false;
  char* text = jsc_value_to_string(message);
  if (auto doc = json::Document::Parse(text)) {
    json::ObjectReader reader;
    // The "args" field is itself JSON text inside a string, as in {"method":"Start","args":"[1]"},
    // and is handed on unparsed.
    reader.Bind("method", method).Bind("args", args);
    readable = static_cast<bool>(reader.Read(doc->root()));
  }
  g_free(text);
  return readable;
}

// Names and arguments travel as values of the call, never as script text.
void DeliverEvent(WebKitWebView* view, const std::string& name, const std::string& args) {
  // The keys must match the parameter names used in kDeliverCall, and both strings must be valid
  // UTF-8 for GVariant.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "args", g_variant_new_string(args.c_str()));
  // The call consumes the floating variant. No callback is given, so a failure in the page is not
  // reported here.
  webkit_web_view_call_async_javascript_function(view, kDeliverCall, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace et::host::gtk
