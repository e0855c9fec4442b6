// The bridge as the Windows control runs it, run by node against a stand-in for the control's
// message channel: calls post what the host decodes, replies settle the right promise, events
// reach their listeners in order. Linux only (node); skipped where node is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host/bridge_script.h"
#include "host/win32/web_messages.h"
#include "support/temp_dir.h"

namespace et::host {
namespace {

// Plays the control: records what the page posts, and answers through the "message" listener.
constexpr const char* kHarness = R"js(
const posted = [];
let listener = null;
globalThis.window = globalThis;
window.chrome = { webview: {
  postMessage: (text) => posted.push(text),
  addEventListener: (type, fn) => { if (type === "message") listener = fn; },
} };
globalThis.addEventListener = () => {};
const send = (m) => listener({ data: m });
const out = [];
eval(require("fs").readFileSync(process.argv[2], "utf8"));
const app = window.embertide.app;
window.embertide.on("view", (v, extra) => out.push("view " + JSON.stringify(v) + " " + extra));
const view = app.View().then((v) => out.push("View " + JSON.stringify(v)));
const play = app.Play("x").then(() => out.push("Play resolved"), (e) => out.push("Play rejected: " + e.message));
out.push("names " + Object.keys(app).join(","));
out.push("posted " + posted.join(" "));
send({ id: 2, error: "no game" });
send({ id: 99, ok: "1" });
send({ event: "view", args: JSON.stringify([{ phase: "ready" }, 7]) });
send({ event: "view", args: JSON.stringify([{ phase: "playing" }, 8]) });
send({ id: 1, ok: JSON.stringify({ phase: "ready", canPlay: true }) });
Promise.all([view, play]).then(() => console.log(out.join("\n")));
)js";

TEST(BridgeScript, WebMessageTransportUnderNode) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  TempDir dir;
  const std::string script = dir.path() + "/bridge.js", harness = dir.path() + "/harness.js";
  std::ofstream(script) << BridgeScript({"View", "Play", "Retry", "Repair", "OpenFolder", "Minimise", "Quit"},
                                        BridgeTransport::WebMessages);
  std::ofstream(harness) << kHarness;
  FILE* p = popen(("node " + harness + " " + script + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << got;
  EXPECT_EQ(got,
            "names View,Play,Retry,Repair,OpenFolder,Minimise,Quit\n"
            R"(posted {"id":1,"method":"View","args":"[]"} {"id":2,"method":"Play","args":"[\"x\"]"})" "\n"
            // Events reach listeners at once; promises settle after the current task.
            R"(view {"phase":"ready"} 7)" "\n"
            R"(view {"phase":"playing"} 8)" "\n"
            "Play rejected: no game\n"
            R"(View {"phase":"ready","canPlay":true})" "\n");
  // What the page posts is what the host decodes.
  auto call = win32::DecodePageMessage(R"({"id":2,"method":"Play","args":"[\"x\"]"})");
  ASSERT_TRUE(call && call->Call);
  EXPECT_EQ(call->Call->Args, R"(["x"])");
}

}  // namespace
}  // namespace et::host
