// Every call into the web view control is in this file, written against the declarations of
// webview2_declarations.h, which are NOT YET CHECKED against the platform's own definitions.
// Nothing here has run yet: this machine has no runtime. The host's side of each call (what is
// served, refused, dispatched) is PageSession's and is unit-tested through the seam.
#include "host/win32/webview2_runtime.h"

#include <shlwapi.h>

#include <atomic>
#include <utility>

#include "base/os/windows/wide.h"
#include "host/win32/webview2_declarations.h"

namespace et::host::win32 {
namespace {

using namespace wv2;

// Reference counting of the COM objects this host makes; the last Release deletes.
template <class Iface>
class ComObject : public Iface {
 public:
  // The starting count says who owns the new object: 1 when its maker holds it and must Release
  // it, 0 when the first AddRef is to come from the receiver.
  explicit ComObject(ULONG refs) : refs_(refs) {}
  // Virtual because Release deletes through this base: the derived object's members, such as a
  // callback's captured values, must be destroyed too.
  virtual ~ComObject() = default;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local, since refs_ no longer exists once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_;
};

// A COM object for one handler interface, calling `fn`. The runtime asks only for the handler's
// own interface, so every identifier is answered with it. It starts with no reference: the
// runtime takes the first when it is handed over and drops the last when done with it.
template <class Iface, class Fn>
class Callback;
// Matching on IHandler<Args...> recovers the event's argument list, so this one class gives Invoke
// the right signature for each handler type.
template <class... Args, class Fn>
class Callback<IHandler<Args...>, Fn> final : public ComObject<IHandler<Args...>> {
 public:
  explicit Callback(Fn fn) : ComObject<IHandler<Args...>>(0), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    // The pointer handed out counts as a reference of its own, which the caller must Release.
    this->AddRef();
    return S_OK;
  }

 private:
  Fn fn_;
};

// Iface is named by the caller and Fn deduced, as a lambda's type cannot be written out. The
// result has no reference yet, so it must go straight to a call that takes one.
template <class Iface, class Fn>
Iface* MakeCallback(Fn fn) {
  return new Callback<Iface, Fn>(std::move(fn));
}

// Takes a string the runtime allocated.
std::string Take(LPWSTR s) {
  // Getters are called with a pointer preset to null, so one that fails without setting it gives
  // an empty string here.
  if (!s) return {};
  std::string out = NarrowUtf16(s);
  CoTaskMemFree(s);
  return out;
}

// The reverse of Take: a copy from the COM allocator, which the receiver frees with CoTaskMemFree.
// Null when memory runs out.
LPWSTR Give(std::wstring_view s) {
  // One character more for the terminator, which a string_view does not count: two characters take
  // three wchar_t, 6 bytes on Windows.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::copy(s.begin(), s.end(), out);
  out[s.size()] = 0;
  return out;
}

// The environment's options: the browser opens no connection by itself (background networking,
// name prefetching and preconnections off).
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  // The one reference belongs to CreateWebRuntime, which drops it after handing the options over.
  EnvironmentOptions() : ComObject(1) {}
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* v) override {
    *v = Give(L"--disable-background-networking --dns-prefetch-disable --disable-features=NetworkPrediction");
    return S_OK;
  }
  // The options are fixed: each setter refuses, and each getter builds its answer afresh.
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* v) override { return *v = Give(L""), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* v) override {
    *v = Give(L"94.0.992.31");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* v) override { return *v = FALSE, S_OK; }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  // Unlike Callback, this one checks the identifier: an interface it does not implement must be
  // refused with a null pointer, or the caller would call through the wrong table of methods.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == kIID_EnvironmentOptions) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
};

// The control as the seam sees it.
class WebView2 final : public WebRuntime {
 public:
  // Takes references of its own on all three objects; the caller still has to release those it
  // holds.
  WebView2(ICoreWebView2Environment* env, ICoreWebView2Controller* controller, ICoreWebView2* view)
      : env_(env), controller_(controller), view_(view) {
    env_->AddRef();
    controller_->AddRef();
    view_->AddRef();
  }
  ~WebView2() override {
    // Close comes first, while all three references are still held: it shuts the control down, and
    // the request handler uses env_ without a reference of its own.
    controller_->Close();
    view_->Release();
    controller_->Release();
    env_->Release();
  }

  void SetBackground(Rgba c) override {
    ICoreWebView2Controller2* c2 = nullptr;
    // The background colour is on a later controller interface. A runtime without it keeps its
    // default background, and nothing is reported.
    if (SUCCEEDED(controller_->QueryInterface(kIID_Controller2, reinterpret_cast<void**>(&c2))) && c2) {
      c2->put_DefaultBackgroundColor(Color{c.A, c.R, c.G, c.B});
      c2->Release();
    }
  }
  void AddDocumentStartScript(const std::string& script) override {
    // Acts only on documents created afterwards, so it must be called before the Navigate whose
    // page needs the script. The null handler means that no completion is reported.
    view_->AddScriptToExecuteOnDocumentCreated(WidenUtf8(script).c_str(), nullptr);
  }
  void Navigate(const std::string& url) override { view_->Navigate(WidenUtf8(url).c_str()); }
  void PostJson(const std::string& json) override { view_->PostWebMessageAsJson(WidenUtf8(json).c_str()); }
  // Bounds are relative to the parent window's client area; with the origin at 0,0, right and
  // bottom equal the width and height.
  void Resize(int width, int height) override { controller_->put_Bounds(RECT{0, 0, width, height}); }

  // Connects every event the host answers to `client`.
  void Connect(WebRuntimeClient* client);

 private:
  ICoreWebView2Environment* env_;
  ICoreWebView2Controller* controller_;
  ICoreWebView2* view_;
};

// Called before the control reaches its user, hence before the first navigation: changed settings
// take effect from the next navigation on.
void Configure(ICoreWebView2* view) {
  ICoreWebView2Settings* s = nullptr;
  if (FAILED(view->get_Settings(&s)) || !s) return;
  s->put_AreDevToolsEnabled(FALSE);
  s->put_AreDefaultContextMenusEnabled(FALSE);
  s->put_IsStatusBarEnabled(FALSE);
  s->put_IsZoomControlEnabled(FALSE);
  s->put_IsBuiltInErrorPageEnabled(FALSE);
  s->put_AreHostObjectsAllowed(FALSE);
  s->put_AreDefaultScriptDialogsEnabled(FALSE);
  // Messages between page and host depend on this one, both PostJson and the WebMessageReceived
  // handler.
  s->put_IsWebMessageEnabled(TRUE);
  // Later settings live on interfaces of their own. Each is asked for separately, so a runtime
  // lacking one keeps that default while the others are still applied; each success adds a
  // reference to release.
  ICoreWebView2Settings3* s3 = nullptr;
  if (SUCCEEDED(s->QueryInterface(kIID_Settings3, reinterpret_cast<void**>(&s3))) && s3) {
    s3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    s3->Release();
  }
  ICoreWebView2Settings4* s4 = nullptr;
  if (SUCCEEDED(s->QueryInterface(kIID_Settings4, reinterpret_cast<void**>(&s4))) && s4) {
    s4->put_IsPasswordAutosaveEnabled(FALSE);
    s4->put_IsGeneralAutofillEnabled(FALSE);
    s4->Release();
  }
  ICoreWebView2Settings6* s6 = nullptr;
  if (SUCCEEDED(s->QueryInterface(kIID_Settings6, reinterpret_cast<void**>(&s6))) && s6) {
    s6->put_IsSwipeNavigationEnabled(FALSE);
    s6->Release();
  }
  s->Release();
}

void WebView2::Connect(WebRuntimeClient* client) {
  // One token serves all registrations and is overwritten by each: no handler is removed singly,
  // they stay for as long as the view does. They hold `client` as a bare pointer, so it must
  // outlive the control.
  EventRegistrationToken token{};
  // Without a filter WebResourceRequested is not raised at all; this one matches every address and
  // kind of resource.
  view_->AddWebResourceRequestedFilter(L"*", kAllResourceContexts);
  ICoreWebView2Environment* env = env_;
  view_->add_WebResourceRequested(
      MakeCallback<WebResourceRequestedHandler>([client, env](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ICoreWebView2WebResourceRequest* request = nullptr;
        if (FAILED(args->get_Request(&request)) || !request) return S_OK;
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        request->Release();
        // The client answers within the event: no deferral is taken, so the response must be set
        // before the handler returns.
        WebResponse r = client->OnRequest(Take(uri));
        std::string headers;
        // The runtime wants the headers as one block, each line ended by CRLF, for example
        // "Content-Type: text/html\r\n".
        for (const auto& [name, value] : r.Headers) headers += name + ": " + value + "\r\n";
        // The stream holds its own copy of the bytes, so it does not depend on `r`, which ends
        // with this handler. An empty body is passed as no stream.
        IStream* body = r.Body.empty() ? nullptr : SHCreateMemStream(r.Body.data(), static_cast<UINT>(r.Body.size()));
        ICoreWebView2WebResourceResponse* response = nullptr;
        if (SUCCEEDED(env->CreateWebResourceResponse(body, r.Status, WidenUtf8(r.Reason).c_str(),
                                                     WidenUtf8(headers).c_str(), &response)) && response) {
          args->put_Response(response);
          response->Release();
        }
        if (body) body->Release();
        return S_OK;
      }),
      &token);
  // Copied into two callbacks, so the top page and its frames follow the same rule. Cancel is
  // touched only on refusal; otherwise the navigation goes on.
  auto navigation = [client](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    if (!client->AllowNavigation(Take(uri))) args->put_Cancel(TRUE);
    return S_OK;
  };
  view_->add_NavigationStarting(MakeCallback<NavigationStartingHandler>(navigation), &token);
  view_->add_FrameNavigationStarting(MakeCallback<NavigationStartingHandler>(navigation), &token);
  view_->add_NavigationCompleted(
      MakeCallback<NavigationCompletedHandler>([client](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        // Preset to FALSE, so that a result that cannot be read counts as a failed navigation.
        BOOL ok = FALSE;
        args->get_IsSuccess(&ok);
        client->OnNavigationCompleted(ok);
        return S_OK;
      }),
      &token);
  view_->add_NewWindowRequested(
      MakeCallback<NewWindowRequestedHandler>([client](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        if (!client->AllowNewWindow(Take(uri))) args->put_Handled(TRUE);  // handled, with no window
        return S_OK;
      }),
      &token);
  view_->add_PermissionRequested(
      MakeCallback<PermissionRequestedHandler>([client](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        // The state is set for both answers, since leaving it at the default would let the browser
        // ask the user.
        args->put_State(client->AllowPermission(Take(uri)) ? kPermissionAllow : kPermissionDeny);
        return S_OK;
      }),
      &token);
  view_->add_WebMessageReceived(
      MakeCallback<WebMessageReceivedHandler>([client](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr, text = nullptr;
        args->get_Source(&source);
        // The sender's address goes along with the text, so the client can judge where a message
        // came from.
        std::string from = Take(source);
        // The bridge posts strings; anything else is not a message of ours.
        if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) client->OnMessage(from, Take(text));
        return S_OK;
      }),
      &token);
  view_->add_ProcessFailed(
      MakeCallback<ProcessFailedHandler>([client](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        int kind = -1;
        args->get_ProcessFailedKind(&kind);
        // Only the end of the browser process is passed on; failures of other kinds, such as a
        // renderer's, are ignored here.
        if (kind == kBrowserProcessExited) client->OnBrowserGone();
        return S_OK;
      }),
      &token);
  // The download event belongs to a later view interface; a runtime without it gets no download
  // handler.
  ICoreWebView2_4* v4 = nullptr;
  if (SUCCEEDED(view_->QueryInterface(kIID_WebView2_4, reinterpret_cast<void**>(&v4))) && v4) {
    v4->add_DownloadStarting(
        MakeCallback<DownloadStartingHandler>([client](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
          if (!client->AllowDownload("")) args->put_Cancel(TRUE);
          return S_OK;
        }),
        &token);
    v4->Release();
  }
}

}  // namespace

// Two asynchronous steps, environment then controller, each continuing in its callback while the
// window's message loop runs. A missing loader is reported through `ready` before this function
// returns.
void CreateWebRuntime(HWND window, const std::string& data_folder, WebRuntimeClient* client, WebRuntimeReady ready) {
  // Loaded at run time, so the program starts without the DLL and can report its absence. It is
  // not unloaded, as the control goes on using its code.
  HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  auto create = loader ? reinterpret_cast<CreateEnvironmentFn>(
                             reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")))
                       : nullptr;
  if (!create) {
    ready(Fail(Error::New("contrôle web introuvable (WebView2Loader.dll)")));
    return;
  }
  auto* options = new EnvironmentOptions();
  const std::wstring folder = data_folder.empty() ? std::wstring() : WidenUtf8(data_folder);
  // Captures by value: the callback runs after CreateWebRuntime has returned and its locals are
  // gone.
  auto on_environment = [window, client, ready](HRESULT hr, ICoreWebView2Environment* env) {
    if (FAILED(hr) || !env) {
      // The cast to unsigned gives the usual form of the code: E_FAIL, negative as an HRESULT,
      // prints as 0x80004005.
      ready(Fail(Errorf("environnement web refusé (0x{:08x})", static_cast<uint32_t>(hr))));
      return S_OK;
    }
    // The environment is only lent for this call; this reference keeps it alive until the
    // controller callback, which drops it on both of its paths.
    env->AddRef();
    auto on_controller = [env, client, ready](HRESULT hr, ICoreWebView2Controller* controller) {
      ICoreWebView2* view = nullptr;
      if (FAILED(hr) || !controller || FAILED(controller->get_CoreWebView2(&view)) || !view) {
        env->Release();
        ready(Fail(Errorf("contrôle web refusé (0x{:08x})", static_cast<uint32_t>(hr))));
        return S_OK;
      }
      Configure(view);
      auto web = std::make_unique<WebView2>(env, controller, view);
      // Drops the reference from get_CoreWebView2, and below it the one taken for the wait. Only
      // after the WebView2 object has taken its own, or the count could reach zero.
      view->Release();
      env->Release();
      // Before `ready`, because WindowHost starts the page session there and the first page's
      // requests need their handlers in place.
      web->Connect(client);
      ready(std::unique_ptr<WebRuntime>(std::move(web)));
      return S_OK;
    };
    HRESULT made = env->CreateCoreWebView2Controller(window, MakeCallback<ControllerCompletedHandler>(on_controller));
    if (FAILED(made)) {
      env->Release();
      ready(Fail(Errorf("contrôle web refusé (0x{:08x})", static_cast<uint32_t>(made))));
    }
    return S_OK;
  };
  HRESULT hr = create(nullptr, folder.empty() ? nullptr : folder.c_str(), options,
                      MakeCallback<EnvironmentCompletedHandler>(on_environment));
  options->Release();
  if (FAILED(hr)) ready(Fail(Errorf("environnement web refusé (0x{:08x})", static_cast<uint32_t>(hr))));
}

}  // namespace et::host::win32
