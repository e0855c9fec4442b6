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

class FakeRuntime final : public WebRuntime {
 public:
  void SetBackground(Rgba c) override { background = c; }
  void AddDocumentStartScript(const std::string& s) override { scripts.push_back(s); }
  void Navigate(const std::string& url) override { navigated.push_back(url); }
  void PostJson(const std::string& json) override { posted.push_back(json); }
  void Resize(int, int) override {}

  Rgba background{0, 0, 0, 0};
  std::vector<std::string> scripts, navigated, posted;
};

const uint8_t kIndex[] = {'<', 'p', '>'};
const uint8_t kStyle[] = {'p', '{', '}'};

struct Fixture {
  Fixture() {
    settings.background = {14, 19, 29, 255};
    settings.page = {{"index.html", kIndex}, {"css/style.css", kStyle}};
    for (const char* name : {"View", "Play", "Retry", "Repair", "OpenFolder", "Minimise", "Quit"}) {
      settings.bindings.push_back({name, [](std::string_view) -> Result<std::string> { return "null"; }});
    }
    hooks.Dispatch = [this](int64_t id, const Binding& b, std::string args) { dispatched.push_back({id, b.name, args}); };
    hooks.Drag = [this] { ++drags; };
    hooks.FirstLoad = [this] { ++first_loads; };
    session = std::make_unique<PageSession>(settings, hooks);
    session->Start(&runtime);
  }
  struct Dispatched {
    int64_t id;
    std::string method, args;
  };
  Settings settings;
  FakeRuntime runtime;
  PageSessionHooks hooks;
  std::vector<Dispatched> dispatched;
  int drags = 0, first_loads = 0;
  std::unique_ptr<PageSession> session;
};

TEST(PageSession, StartSetsBackgroundBridgeAndStartPage) {
  Fixture f;
  EXPECT_EQ(f.runtime.background.r, 14);
  EXPECT_EQ(f.runtime.background.b, 29);
  ASSERT_EQ(f.runtime.scripts.size(), 1u);
  // The bridge speaks over the control's message channel and names all seven methods.
  EXPECT_NE(f.runtime.scripts[0].find("window.chrome.webview"), std::string::npos);
  EXPECT_EQ(f.runtime.scripts[0].find("messageHandlers"), std::string::npos);
  EXPECT_NE(f.runtime.scripts[0].find(R"(["View","Play","Retry","Repair","OpenFolder","Minimise","Quit"])"),
            std::string::npos);
  EXPECT_EQ(f.runtime.navigated, std::vector<std::string>{"https://app.embertide.invalid/index.html"});
}

TEST(PageSession, ServesOnlyItsOwnOriginWithThePageHeaders) {
  Fixture f;
  struct Case {
    const char* uri;
    int status;
    const uint8_t* body;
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
    SCOPED_TRACE(c.uri);
    WebResponse r = f.session->OnRequest(c.uri);
    EXPECT_EQ(r.Status, c.status);
    if (c.body) {
      EXPECT_EQ(r.Body.data(), c.body);
      EXPECT_EQ(r.Headers, PageHeaders(c.body == kIndex ? "index.html" : "css/style.css"));
    } else {
      EXPECT_TRUE(r.Body.empty());
    }
  }
}

TEST(PageSession, HeadersMatchTheLinuxHost) {
  std::map<std::string, std::string> h;
  for (auto& [name, value] : PageHeaders("app.js")) h[name] = value;
  EXPECT_EQ(h["Content-Type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(h["Cache-Control"], "no-store");
  EXPECT_TRUE(h["Content-Security-Policy"].starts_with("default-src 'self';"));
}

TEST(PageSession, KeepsNavigationOnThePageAndRefusesWindowsPermissionsDownloads) {
  Fixture f;
  EXPECT_TRUE(f.session->AllowNavigation("https://app.embertide.invalid/index.html"));
  EXPECT_FALSE(f.session->AllowNavigation("https://example.com/"));
  EXPECT_FALSE(f.session->AllowNavigation("https://app.embertide.invalid.example/"));
  EXPECT_FALSE(f.session->AllowNavigation("file:///C:/Windows/win.ini"));
  EXPECT_FALSE(f.session->AllowNewWindow("https://app.embertide.invalid/index.html"));
  EXPECT_FALSE(f.session->AllowPermission("https://app.embertide.invalid"));
  EXPECT_FALSE(f.session->AllowDownload("https://app.embertide.invalid/index.html"));
}

TEST(PageSession, CallsReachTheirMethodAndAnswersGoBackById) {
  Fixture f;
  const char* page = "https://app.embertide.invalid/index.html";
  f.session->OnMessage(page, R"({"id":7,"method":"View","args":"[]"})");
  f.session->OnMessage(page, R"({"id":8,"method":"Play","args":"[1,\"x\"]"})");
  ASSERT_EQ(f.dispatched.size(), 2u);
  EXPECT_EQ(f.dispatched[0].id, 7);
  EXPECT_EQ(f.dispatched[0].method, "View");
  EXPECT_EQ(f.dispatched[1].args, R"([1,"x"])");

  f.session->Answer(8, std::string(R"({"phase":"ready"})"));
  f.session->Answer(7, Fail(Error::New("refused")));
  EXPECT_EQ(f.runtime.posted,
            (std::vector<std::string>{R"({"id":8,"ok":"{\"phase\":\"ready\"}"})", R"({"id":7,"error":"refused"})"}));
}

TEST(PageSession, UnknownMethodRejectsAndHostileMessagesAreDropped) {
  Fixture f;
  const char* page = "https://app.embertide.invalid/index.html";
  f.session->OnMessage(page, R"({"id":1,"method":"startup","args":"[]"})");
  EXPECT_EQ(f.runtime.posted, std::vector<std::string>{R"({"id":1,"error":"no method \"startup\" on the launcher"})"});
  f.runtime.posted.clear();

  const std::string huge = R"({"id":2,"method":"View","args":"[)" + std::string(kMaxPageMessage, ' ') + R"(]"})";
  for (std::string_view text : std::initializer_list<std::string_view>{R"(not json)", R"([1,2])", R"({"method":"View","args":"[]"})",
                                R"({"id":3,"args":"[]"})", R"({"id":"3","method":"View"})",
                                R"({"id":4,"method":"View","args":"{}"})", R"({"id":5,"method":"View","args":"[1"})",
                                std::string_view(huge)}) {
    f.session->OnMessage(page, text);
  }
  // A well-formed call from a document elsewhere (a frame that slipped through) is ignored too.
  f.session->OnMessage("https://example.com/", R"({"id":6,"method":"Quit","args":"[]"})");
  EXPECT_TRUE(f.dispatched.empty());
  EXPECT_TRUE(f.runtime.posted.empty());
  EXPECT_EQ(f.drags, 0);

  f.session->OnMessage(page, R"({"drag":true})");
  EXPECT_EQ(f.drags, 1);
}

TEST(PageSession, EventsWaitForTheFirstLoadThenKeepTheirOrder) {
  Fixture f;
  f.session->Emit("view", R"([{"phase":"connecting"}])");
  f.session->Emit("view", R"([{"phase":"checking"}])");
  EXPECT_TRUE(f.runtime.posted.empty());
  f.session->OnNavigationCompleted(false);  // a failed load shows nothing yet
  EXPECT_TRUE(f.runtime.posted.empty());
  EXPECT_EQ(f.first_loads, 0);

  f.session->OnNavigationCompleted(true);
  f.session->Emit("view", R"([{"phase":"ready"}])");
  f.session->OnNavigationCompleted(true);  // a later load is not a first load
  EXPECT_EQ(f.first_loads, 1);
  ASSERT_EQ(f.runtime.posted.size(), 3u);
  std::vector<std::string> phases;
  for (const std::string& text : f.runtime.posted) {
    auto doc = json::Document::Parse(text);
    ASSERT_TRUE(doc);
    std::string name, args;
    json::ObjectReader r;
    r.Bind("event", &name).Bind("args", &args);
    ASSERT_TRUE(r.Read(doc->root()));
    EXPECT_EQ(name, "view");
    phases.push_back(args);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{R"([{"phase":"connecting"}])", R"([{"phase":"checking"}])",
                                              R"([{"phase":"ready"}])"}));
}

}  // namespace
}  // namespace et::host::win32
