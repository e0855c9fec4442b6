// Declarations of the web view control's COM interfaces, written here from the control's public
// documentation: no header or library of its maker is used or copied. Only the methods up to the
// last one this host calls are declared, in the order the vtables are documented to have.
//
// NOT YET CHECKED against the platform's own definitions: a method out of order, a wrong
// interface identifier or a wrong parameter type compiles here and passes the unit tests (whose
// fake is written against our own seam, not these declarations), and would only show on Windows
// with the runtime installed. Check every line against the real SDK before relying on it.
#pragma once

#include <objbase.h>
#include <windows.h>

namespace et::host::win32::wv2 {

// Filled in by an add_ method and handed back by value to the matching remove_ method to end that
// subscription. It owns nothing and needs no release.
struct EventRegistrationToken {
  INT64 value;
};
// Alpha comes first, so a list in the usual red, green, blue, alpha order would be misread: opaque
// red is {255, 255, 0, 0}. The four bytes are passed by value, so their order is part of the
// binary contract.
struct Color {
  BYTE A, R, G, B;
};

// Values for the permission event's put_State, which takes a plain int. Default leaves the
// decision to the control, which may ask the user, so a refusal has to be set explicitly as Deny.
enum PermissionState { kPermissionDefault = 0, kPermissionAllow = 1, kPermissionDeny = 2 };
// The one failure kind named here; get_ProcessFailedKind can report others, such as a renderer's
// exit, so compare against this value rather than treating every event as the browser's end.
enum ProcessFailedKind { kBrowserProcessExited = 0 };
// Passed as the second argument of AddWebResourceRequestedFilter to match requests of every kind:
// documents, scripts, images, fetches and the rest.
constexpr int kAllResourceContexts = 0;

// Declared ahead because the handler types and several interfaces refer to one another. Pointers
// are all they need until the full definitions below.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Made by the environment's CreateWebResourceResponse and given to put_Response. Having no methods
// of its own here does not change its lifetime: it is still reference counted and must be
// released.
struct ICoreWebView2WebResourceResponse : IUnknown {};  // only passed back to the runtime

// Every event and completion handler: IUnknown and one Invoke.
template <class... Args>
struct IHandler : IUnknown {
  // Must stay the fourth slot, straight after QueryInterface, AddRef and Release. A virtual
  // destructor or another virtual method declared before it would shift it, and the runtime would
  // call the wrong function. Event handlers receive the sender and the event's arguments;
  // completion handlers receive an HRESULT first, which has to be checked before the second
  // argument is used.
  virtual HRESULT STDMETHODCALLTYPE Invoke(Args... args) = 0;
};

// Slots 0 to 2 are IUnknown's, so these nine get/put pairs fill 3 to 20. A call compiles to a slot
// number, not a name: drop an unused getter and every later call lands on a different method.
// Changed settings generally take effect at the next navigation, so they belong before the first
// one.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};
// Each numbered version extends the one before, so its slots follow on: 21 and 22 here. A pointer
// to the older interface must not simply be cast to a newer one; QueryInterface has to grant it,
// and an older runtime may refuse.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  virtual HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) = 0;
};
// Slots 23 and 24. Asking for this version also gives the user agent methods of the one before,
// which is why Settings2 needs no identifier of its own below.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  // Covers the browser's own shortcuts, such as reload, find and print; ordinary editing keys like
  // copy and paste are not affected.
  virtual HRESULT STDMETHODCALLTYPE get_AreBrowserAcceleratorKeysEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL) = 0;
};
// Slots 25 to 28. Saving passwords and filling in general form data are separate switches, so
// turning one off leaves the other as it was.
struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPasswordAutosaveEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPasswordAutosaveEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsGeneralAutofillEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsGeneralAutofillEnabled(BOOL) = 0;
};
// No identifier is declared for this version, so its pinch setting is reached through a Settings6
// pointer. Pinch zoom is distinct from IsZoomControlEnabled, which governs Ctrl with the wheel or
// the plus and minus keys.
struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
  virtual HRESULT STDMETHODCALLTYPE get_IsPinchZoomEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL) = 0;
};
// Slots 31 and 32, the end of the chain. With a Settings6 pointer every setting above can be
// called; without one, fall back to the highest version granted.
struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
  virtual HRESULT STDMETHODCALLTYPE get_IsSwipeNavigationEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL) = 0;
};

// Left incomplete: it only fixes the type of a parameter, and nothing can be called through it.
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2WebResourceRequest : IUnknown {
  // As with the other LPWSTR getters the runtime fills, the string is allocated for the caller,
  // who frees it with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) = 0;
  // The request's body. It may come back null, as for a plain GET, so test the pointer before
  // reading from it.
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream**) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) = 0;
};
struct ICoreWebView2Deferral;
// Raised only for requests that match a filter added with AddWebResourceRequestedFilter. The
// arguments are answered during Invoke, unless a deferral is taken to answer later.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) = 0;
  // Setting a response answers the request from the host. If none is set, the request goes on to
  // the network as usual.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(int*) = 0;
};
// Also raised for each redirect, so a single navigation can bring several of these events with
// different addresses.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  // TRUE stops the navigation. It has to be set before the handler returns, as these arguments
  // offer no deferral.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) = 0;
};
// FALSE also covers a navigation that was cancelled, so failure here does not by itself mean a
// network error.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL*) = 0;
};
// The setter for NewWindow comes before its getter, unlike the usual pairs; the order is the
// vtable's and must not be tidied.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
  // TRUE with no NewWindow set means nothing opens and the script's window.open gets null. Left
  // FALSE with no window set, the control opens a popup of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL) = 0;
};
// get_Uri gives the origin that asks for the permission, which may be a frame's rather than the
// top document's.
struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(int*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(int*) = 0;
  // Takes a PermissionState value, kept as an int so the parameter matches the getter above.
  virtual HRESULT STDMETHODCALLTYPE put_State(int) = 0;
};
// get_Source is the address of the document that posted the message, so a handler can check who is
// speaking before it reads the text.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) = 0;
  // Fails when the page posted something other than a string, an object for instance; check the
  // HRESULT before using the pointer. WebMessageAsJson would instead give a posted string in its
  // JSON form, with quotes and escapes.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) = 0;
};
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int*) = 0;
};
struct ICoreWebView2DownloadOperation;
// put_Cancel(TRUE) ends the download. The operation object is left incomplete above, since
// cancelling does not need it.
struct ICoreWebView2DownloadStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) = 0;
};

using NavigationStartingHandler = IHandler<ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompletedHandler = IHandler<ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowRequestedHandler = IHandler<ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using PermissionRequestedHandler = IHandler<ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>;
using WebResourceRequestedHandler = IHandler<ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using WebMessageReceivedHandler = IHandler<ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailedHandler = IHandler<ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using DownloadStartingHandler = IHandler<ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;
using AddScriptCompletedHandler = IHandler<HRESULT, LPCWSTR>;
using ControllerCompletedHandler = IHandler<HRESULT, ICoreWebView2Controller*>;
using EnvironmentCompletedHandler = IHandler<HRESULT, ICoreWebView2Environment*>;
using Unused = IUnknown;  // a handler type this host never registers

// The main interface: 58 methods in slots 3 to 60. Each event takes two slots, add_ and then
// remove_, and both have to stay even for events never used. Pointers typed Unused keep the slot's
// signature the right size without a handler type; give such an event a real handler type before
// registering for it.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
  // Only starts the navigation. Success here means the address was accepted; the outcome arrives
  // later through NavigationCompleted.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStartingHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(NavigationCompletedHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
  // Navigations inside frames are reported here and not through NavigationStarting, though both
  // share one handler type. A handler registered for just one of them misses the other's.
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStartingHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(PermissionRequestedHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ProcessFailedHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
  // Completes asynchronously, and the script applies to documents created after that. To be sure
  // it runs in the first page, navigate only once the handler has been called. The handler's
  // string is the identifier that the Remove method takes.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, AddScriptCompletedHandler*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int, IStream*, Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The text must be valid JSON, and the page sees the parsed value as the message event's data.
  // PostWebMessageAsString delivers the text unparsed.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceivedHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequestedHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) = 0;
  // Registering is not enough: the event stays silent until a filter is added as well.
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebResourceRequestedHandler*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;
  // The first argument is an address pattern in which * matches any run of characters, so "*"
  // alone matches every address. The second is a resource context such as kAllResourceContexts.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, int) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, int) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) = 0;
};
// Seven more methods, slots 61 to 67. This version and the next have no identifier below; they are
// declared so that the fourth version's methods fall into place.
struct ICoreWebView2_2 : ICoreWebView2 {
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(IUnknown*) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CookieManager(IUnknown**) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment**) = 0;
};
struct ICoreWebView2_3 : ICoreWebView2_2 {
  virtual HRESULT STDMETHODCALLTYPE TrySuspend(Unused*) = 0;
  virtual HRESULT STDMETHODCALLTYPE Resume() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR, int) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) = 0;
};
// Its three declared methods take slots 73 to 75. The declaration stops at add_DownloadStarting;
// anything later must be added in the documented order, beginning with that event's remove_
// method.
struct ICoreWebView2_4 : ICoreWebView2_3 {
  virtual HRESULT STDMETHODCALLTYPE add_FrameCreated(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DownloadStarting(DownloadStartingHandler*, EventRegistrationToken*) = 0;
};

// Holds the control's place in its parent window: size, visibility, focus and zoom. The page
// itself is reached through get_CoreWebView2.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  // The rectangle is in the parent window's client coordinates and holds edges, not a size: 800 by
  // 600 at the corner is {0, 0, 800, 600}. The control does not follow its parent, so set this on
  // every resize.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(Unused*, EventRegistrationToken*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the control down and ends its events. Releasing the last pointer is no substitute for
  // calling it in an orderly teardown.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // Returns a new reference, which the caller releases separately from the controller.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2**) = 0;
};
// Slots 26 and 27, reached by asking the controller for kIID_Controller2.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
  // Alpha may be only 0 or 255; a half-transparent colour is refused.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // Returns at once and delivers the controller to the handler on the calling thread, which
  // therefore has to keep pumping messages.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND, ControllerCompletedHandler*) = 0;
  // `headers` is one string with the lines separated by CRLF, not a list. The content stream must
  // stay readable after this call, since the runtime reads it later.
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                              LPCWSTR headers, ICoreWebView2WebResourceResponse**) = 0;
};

// Options given when the environment is made; implemented by this host.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // Here the roles are reversed: the runtime calls and the host answers. A string getter must
  // return memory from CoTaskMemAlloc, because the runtime frees it, so a pointer to a literal or
  // a member's buffer would corrupt the heap. All eight methods need a body, even those with
  // nothing to offer.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) = 0;
};

// The loader's one entry point (WebView2Loader.dll).
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                     ICoreWebView2EnvironmentOptions* options,
                                                     EnvironmentCompletedHandler* handler);

// Interface identifiers this host asks for with QueryInterface.
constexpr GUID kIID_Controller2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
// Grants the download event along with everything declared for the earlier versions.
constexpr GUID kIID_WebView2_4 = {0x20d02d59, 0x6df2, 0x42dc, {0xbd, 0x06, 0xf9, 0x8a, 0x69, 0x4b, 0x13, 0x02}};
constexpr GUID kIID_Settings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
constexpr GUID kIID_Settings4 = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
constexpr GUID kIID_Settings6 = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
// Unlike the others this names an interface the host implements, so its object's QueryInterface
// must recognise it, together with IUnknown's identifier.
constexpr GUID kIID_EnvironmentOptions = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};

}  // namespace et::host::win32::wv2
