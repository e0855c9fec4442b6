// The Windows host's side of the web view, driven through a fake control that records what the
// host asks of it and plays the page's part.
#include "host/win32/page_session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/encoding/json.h"
#include "host/page_headers.h"
#include "host/win32/web_messages.h"

namespace et::host::win32 {
namespace {

// Stands in for the control by appending what the session asks for to public lists, in call order,
// so a test can compare a whole list and catch extra calls as well as missing ones. Resize is
// ignored because no test here looks at it.
class FakeRuntime final : public WebRuntime {
 public:
  void SetBackground(Rgba c) override { Background = c; }
  void AddDocumentStartScript(const std::string& s) override { Scripts.push_back(s); }
  void Navigate(const std::string& url) override { Navigated.push_back(url); }
  void PostJson(const std::string& json) override { Posted.push_back(json); }
  void Resize(int, int) override {}

  Rgba Background{0, 0, 0, 0};
  std::vector<std::string> Scripts, Navigated, Posted;
};

// The tests compare the address of a response body with these arrays, so they need static storage
// that outlives every fixture.
const uint8_t kIndex[] = {'<', 'p', '>'};
const uint8_t kStyle[] = {'p', '{', '}'};

// Builds a session that has already started, so each test begins with the background, script and
// first navigation recorded. The hooks capture `this`, so a fixture must stay where it was built.
// Session is declared last and so destroyed first, while the Runtime and the counters its hooks
// use still exist.
struct Fixture {
  Fixture() {
    Settings.Background = {14, 19, 29, 255};
    Settings.Page = {{"index.html", kIndex}, {"css/style.css", kStyle}};
    for (const char* name : {"View", "Play", "Retry", "Repair", "OpenFolder", "Minimise", "Quit"}) {
      // These handlers only fill the table: the Dispatch hook below records a call without running
      // its binding.
      Settings.Bindings.push_back({name, [](std::string_view) -> Result<std::string> { return "null"; }});
    }
    // Keeps the name and arguments as strings of its own and sends no reply, so a test decides
    // when and in what order to call Answer.
    Hooks.Dispatch = [this](int64_t id, const Binding& b, std::string args) { Dispatched.push_back({id, b.Name, args}); };
    Hooks.Drag = [this] { ++Drags; };
    Hooks.FirstLoad = [this] { ++FirstLoads; };
    Session = std::make_unique<PageSession>(Settings, Hooks);
    Session->Start(&Runtime);
  }
  struct Dispatched {
    int64_t Id;
    std::string Method, Args;
  };
  host::Settings Settings;
  FakeRuntime Runtime;
  PageSessionHooks Hooks;
  std::vector<Dispatched> Dispatched;
  int Drags = 0, FirstLoads = 0;
  std::unique_ptr<PageSession> Session;
};

TEST(PageSession, StartSetsBackgroundBridgeAndStartPage) {
  Fixture f;
  // Red and blue differ (14 and 29), so swapped channels would fail here.
  EXPECT_EQ(f.Runtime.Background.R, 14);
  EXPECT_EQ(f.Runtime.Background.B, 29);
  ASSERT_EQ(f.Runtime.Scripts.size(), 1u);
  // The bridge speaks over the control's message channel and names all seven methods.
  EXPECT_NE(f.Runtime.Scripts[0].find("window.chrome.webview"), std::string::npos);
  // The other transport's channel must be absent, which shows the script was built for this
  // control alone.
  EXPECT_EQ(f.Runtime.Scripts[0].find("messageHandlers"), std::string::npos);
  EXPECT_NE(f.Runtime.Scripts[0].find(R"(["View","Play","Retry","Repair","OpenFolder","Minimise","Quit"])"),
            std::string::npos);
  EXPECT_EQ(f.Runtime.Navigated, std::vector<std::string>{"https://app.embertide.invalid/index.html"});
}

TEST(PageSession, ServesOnlyItsOwnOriginWithThePageHeaders) {
  Fixture f;
  // A null Body means the response must be empty; otherwise the pointer also tells which page path
  // the headers should be for.
  struct Case {
    const char* Uri;
    int Status;
    const uint8_t* Body;
  } cases[] = {
      {"https://app.embertide.invalid/", 200, kIndex},
      {"https://app.embertide.invalid", 200, kIndex},
      {"https://app.embertide.invalid/index.html?x=1#top", 200, kIndex},
      {"https://app.embertide.invalid/css/style.css", 200, kStyle},
      {"https://app.embertide.invalid/missing.js", 404, nullptr},
      {"https://app.embertide.invalid/../index.html", 404, nullptr},
      // Elsewhere, however close to our origin: refused before the browser sends anything.
      {"https://app.embertide.invalid.example/index.html", 403, nullptr},
      {"https://app.embertide.invalid:8443/index.html", 403, nullptr},
      {"https://app.embertide.invalid@example.com/", 403, nullptr},
      {"http://app.embertide.invalid/index.html", 403, nullptr},
      {"https://example.com/", 403, nullptr},
      {"wss://example.com/socket", 403, nullptr},
      {"data:text/html,<p>", 403, nullptr},
      {"", 403, nullptr},
  };
  for (const Case& c : cases) {
    // All cases share the checks below, so the trace names the URI that failed.
    SCOPED_TRACE(c.Uri);
    WebResponse r = f.Session->OnRequest(c.Uri);
    EXPECT_EQ(r.Status, c.Status);
    if (c.Body) {
      // Compares addresses, not bytes: the session must serve the array from Settings itself, not
      // a copy.
      EXPECT_EQ(r.Body.data(), c.Body);
      EXPECT_EQ(r.Headers, PageHeaders(c.Body == kIndex ? "index.html" : "css/style.css"));
    } else {
      EXPECT_TRUE(r.Body.empty());
    }
  }
}

TEST(PageSession, HeadersMatchTheLinuxHost) {
  std::map<std::string, std::string> h;
  // The map makes the check independent of header order, and a missing header reads as an empty
  // string, which fails the comparisons below.
  for (auto& [name, value] : PageHeaders("app.js")) h[name] = value;
  EXPECT_EQ(h["Content-Type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(h["Cache-Control"], "no-store");
  EXPECT_TRUE(h["Content-Security-Policy"].starts_with("default-src 'self';"));
}

TEST(PageSession, KeepsNavigationOnThePageAndRefusesWindowsPermissionsDownloads) {
  Fixture f;
  EXPECT_TRUE(f.Session->AllowNavigation("https://app.embertide.invalid/index.html"));
  EXPECT_FALSE(f.Session->AllowNavigation("https://example.com/"));
  EXPECT_FALSE(f.Session->AllowNavigation("https://app.embertide.invalid.example/"));
  EXPECT_FALSE(f.Session->AllowNavigation("file:///C:/Windows/win.ini"));
  // These three use the page's own origin, so the refusals cannot come from an origin check.
  EXPECT_FALSE(f.Session->AllowNewWindow("https://app.embertide.invalid/index.html"));
  EXPECT_FALSE(f.Session->AllowPermission("https://app.embertide.invalid"));
  EXPECT_FALSE(f.Session->AllowDownload("https://app.embertide.invalid/index.html"));
}

TEST(PageSession, CallsReachTheirMethodAndAnswersGoBackById) {
  Fixture f;
  const char* page = "https://app.embertide.invalid/index.html";
  f.Session->OnMessage(page, R"({"id":7,"method":"View","args":"[]"})");
  f.Session->OnMessage(page, R"({"id":8,"method":"Play","args":"[1,\"x\"]"})");
  ASSERT_EQ(f.Dispatched.size(), 2u);
  EXPECT_EQ(f.Dispatched[0].Id, 7);
  EXPECT_EQ(f.Dispatched[0].Method, "View");
  // The arguments travel as JSON text inside a JSON string; one level of escaping is removed, so
  // [1,\"x\"] arrives as [1,"x"].
  EXPECT_EQ(f.Dispatched[1].Args, R"([1,"x"])");

  // Answered in the reverse order of the calls, so only the id can tie a reply to its call.
  f.Session->Answer(8, std::string(R"({"phase":"ready"})"));
  f.Session->Answer(7, Fail(Error::New("refused")));
  EXPECT_EQ(f.Runtime.Posted,
            (std::vector<std::string>{R"({"id":8,"ok":"{\"phase\":\"ready\"}"})", R"({"id":7,"error":"refused"})"}));
}

TEST(PageSession, UnknownMethodRejectsAndHostileMessagesAreDropped) {
  Fixture f;
  const char* page = "https://app.embertide.invalid/index.html";
  f.Session->OnMessage(page, R"({"id":1,"method":"startup","args":"[]"})");
  // An unknown method with a usable id still gets an error reply, so the page's promise can
  // settle.
  EXPECT_EQ(f.Runtime.Posted, std::vector<std::string>{R"({"id":1,"error":"no method \"startup\" on the launcher"})"});
  // Emptied so that the check after the loop covers only the dropped messages.
  f.Runtime.Posted.clear();

  // The padding alone is kMaxPageMessage bytes, so the whole message exceeds that whatever its
  // value. Spaces are valid inside a JSON array, which leaves length as the only thing wrong.
  const std::string huge = R"({"id":2,"method":"View","args":"[)" + std::string(kMaxPageMessage, ' ') + R"(]"})";
  // In order: not JSON, not an object, no id, no method, an id that is a string, arguments that
  // are an object, arguments cut short, and the oversized message.
  for (std::string_view text : std::initializer_list<std::string_view>{R"(not json)", R"([1,2])", R"({"method":"View","args":"[]"})",
                                R"({"id":3,"args":"[]"})", R"({"id":"3","method":"View"})",
                                R"({"id":4,"method":"View","args":"{}"})", R"({"id":5,"method":"View","args":"[1"})",
                                std::string_view(huge)}) {
    f.Session->OnMessage(page, text);
  }
  // A well-formed call from a document elsewhere (a frame that slipped through) is ignored too.
  f.Session->OnMessage("https://example.com/", R"({"id":6,"method":"Quit","args":"[]"})");
  EXPECT_TRUE(f.Dispatched.empty());
  EXPECT_TRUE(f.Runtime.Posted.empty());
  EXPECT_EQ(f.Drags, 0);

  // A drag message has no id or method; it reaches its hook and the count goes from 0 to 1.
  f.Session->OnMessage(page, R"({"drag":true})");
  EXPECT_EQ(f.Drags, 1);
}

TEST(PageSession, EventsWaitForTheFirstLoadThenKeepTheirOrder) {
  Fixture f;
  f.Session->Emit("view", R"([{"phase":"connecting"}])");
  f.Session->Emit("view", R"([{"phase":"checking"}])");
  EXPECT_TRUE(f.Runtime.Posted.empty());
  f.Session->OnNavigationCompleted(false);  // a failed load shows nothing yet
  EXPECT_TRUE(f.Runtime.Posted.empty());
  EXPECT_EQ(f.FirstLoads, 0);

  // The first successful load releases the two held events, so the third, emitted next, must come
  // after them.
  f.Session->OnNavigationCompleted(true);
  f.Session->Emit("view", R"([{"phase":"ready"}])");
  f.Session->OnNavigationCompleted(true);  // a later load is not a first load
  EXPECT_EQ(f.FirstLoads, 1);
  // Three posts for three events: the second successful load did not send the held ones again.
  ASSERT_EQ(f.Runtime.Posted.size(), 3u);
  std::vector<std::string> phases;
  for (const std::string& text : f.Runtime.Posted) {
    auto doc = json::Document::Parse(text);
    ASSERT_TRUE(doc);
    std::string name, args;
    json::ObjectReader r;
    r.Bind("event", &name).Bind("args", &args);
    ASSERT_TRUE(r.Read(doc->root()));
    EXPECT_EQ(name, "view");
    // The arguments are kept as the text they were sent as, so the comparison below checks both
    // order and exact content.
    phases.push_back(args);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{R"([{"phase":"connecting"}])", R"([{"phase":"checking"}])",
                                              R"([{"phase":"ready"}])"}));
}

}  // namespace
}  // namespace et::host::win32
