// The controller against the in-memory update store and the recording fake host.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/encoding/json.h"
#include "support/app_probe.h"
#include "support/state_paths.h"
#include "support/fake_host.h"
#include "support/fake_store.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace et {

// The fields of a "view" event that the tests look at.
struct SeenView {
  std::string Phase, Message, Installed, Available, NotesFor, Server;
  int64_t Players = 0;
  bool CanPlay = false;
  bool Progress = false;
};

inline SeenView Decode(const std::string& text) {
  SeenView v;
  auto doc = json::Document::Parse(text);
  EXPECT_TRUE(doc) << text;
  if (!doc) return v;
  json::ObjectReader r;
  r.Bind("phase", &v.Phase)
      .Bind("message", &v.Message)
      .Bind("installed", &v.Installed)
      .Bind("available", &v.Available)
      .Bind("notesFor", &v.NotesFor)
      .Bind("server", &v.Server)
      .Bind("players", &v.Players)
      .Bind("canPlay", &v.CanPlay)
      .Field("progress", [&v](json::Element) -> Status {
        v.Progress = true;
        return {};
      });
  EXPECT_TRUE(r.Read(doc->root())) << text;
  return v;
}

// Members are public so that tables of cases can prepare them.
class AppTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (app_) app_->stop();
  }

  Config Cfg() {
    Config c;
    c.Feed = store_.Feed();
    c.Channel = "live";
    c.Dir = dir_.Path("game");
    c.Base = dir_.Path("data");
    return c;
  }
  App& Make(Program p = Program{"1.0.0", std::nullopt, {}}, Config c = {}) {
    if (c.Feed.empty()) c = Cfg();
    app_ = newApp(std::move(c), store_.PublicKey(), std::move(p));
    AppProbe(*app_).updater().Workers = 2;
    return *app_;
  }
  // Builds the controller and gives it the host context without starting anything.
  App& Attached(Program p = Program{"1.0.0", std::nullopt, {}}) {
    AppProbe(Make(std::move(p))).attach(host_.context());
    return *app_;
  }

  // Every "view" event so far, decoded.
  std::vector<SeenView> Views() {
    std::vector<SeenView> out;
    for (const auto& e : host_.events()) out.push_back(Decode(e));
    return out;
  }
  SeenView Last() {
    auto all = Views();
    return all.empty() ? SeenView{} : all.back();
  }
  // Each phase the events went through, in the order first seen. Copies from two tasks may
  // arrive in the opposite order of their changes (a server check beside a refresh), so an
  // older phase can show up again late.
  std::vector<std::string> Phases() {
    std::vector<std::string> out;
    for (const auto& v : Views())
      if (std::find(out.begin(), out.end(), v.Phase) == out.end()) out.push_back(v.Phase);
    return out;
  }

  // A game of one file "game.bin", published as `version`.
  Channel PublishGame(const std::string& version, uint32_t seed = 1, const std::string& account = "") {
    File f = store_.AddFile("game.bin", {fake::Content(seed, 6000), fake::Content(seed + 100, 4000)});
    std::string raw = EncodeManifest(Manifest{version, {f}});
    store_.Put(ManifestKey(Sum(raw)), raw);
    Channel c;
    c.Channel = "live";
    c.Version = version;
    c.Published = fake::At("2025-03-01T18:00:00Z");
    c.Manifest = Blob{Sum(raw), static_cast<int64_t>(raw.size())};
    c.Executable = "game.bin";
    c.AccountURL = account;
    c.Notes = "notes of " + version;
    return Serve(c);
  }
  Channel Serve(const Channel& c) {
    store_.Put(ChannelKey(c.Channel), fake::S(fake::Signed(c)));
    return c;
  }
  // Writes an installed state as an update would have.
  void Install(const State& s) { ASSERT_TRUE(save(AppProbe(*app_).updater(), B("{}"), s)); }

  std::string LogText() { return ReadText(JoinPath(dir_.Path("data"), "launcher.log")); }

  fake::FakeStore store_;
  TempDir dir_;
  host::FakeHost host_;
  std::unique_ptr<App> app_;  // last: stopped before what it uses goes away
};

}  // namespace et
