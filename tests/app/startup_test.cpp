#include "app_fixture.h"
#include "support/cases.h"
#include "base/files/paths.h"

namespace et {
namespace {

using support::PrintTo;  // parameter rows show their names in test output

struct AccountCase {
  const char* Name;
  bool Installed;
  std::string StateAccount;
  bool LastChannel;
  std::string ChannelAccount;
  std::string Account;  // expected
};

class StartupAccount : public AppTest, public ::testing::WithParamInterface<AccountCase> {};

// The store serves nothing here: the first refresh fails at once and leaves `account` alone.
TEST_P(StartupAccount, FillsTheViewFromTheDiskAndPicksTheAccountURL) {
  const AccountCase& c = GetParam();
  App& app = Make();
  if (c.Installed) {
    State s;
    s.Version = "0.9";
    s.Channel = "live";
    s.AccountURL = c.StateAccount;  // no executable: Play answers for itself
    Install(s);
  }
  if (c.LastChannel) {
    Channel last;
    last.Channel = "live";
    last.Version = "1.1";
    last.Notes = "older notes";
    last.AccountURL = c.ChannelAccount;
    last.Published = fake::At("2025-01-01T00:00:00Z");
    last.Manifest = Blob{Sum("manifest"), 8};
    last.Executable = "game.bin";
    WriteText(lastChannelPath(AppProbe(app).updater()), fake::S(fake::Signed(last)));
  }
  app.startup(host_.context());
  {
    EXPECT_EQ(AppProbe(app).account(), c.Account);
  }
  // The events startup itself emitted come before the refresh's first one, which sets
  // "connecting" on the view startup filled (the only event when nothing is on disk).
  ASSERT_TRUE(host_.WaitUntil([](const auto& ops) { return !ops.empty(); }));
  auto views = Views();
  const size_t own = (c.Installed ? 1 : 0) + (c.LastChannel ? 1 : 0);
  ASSERT_GE(views.size(), own);
  SeenView filled = views[own ? own - 1 : 0];
  EXPECT_EQ(filled.Phase, "connecting");
  EXPECT_EQ(filled.Installed, c.Installed ? "0.9" : "");
  EXPECT_EQ(filled.CanPlay, c.Installed);
  EXPECT_EQ(filled.NotesFor, c.LastChannel ? "1.1" : "");
  app.stop();
  if (c.Installed) {
    EXPECT_EQ(app.Play(), "The game is not installed yet.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Controller, StartupAccount,
    ::testing::Values(AccountCase{"NothingOnDisk", false, "", false, "", ""},
                      AccountCase{"InstalledStateWins", true, "http://127.0.0.1:1/a", true, "http://127.0.0.1:1/b", "http://127.0.0.1:1/a"},
                      AccountCase{"LastChannelWhenStateHasNone", true, "", true, "http://127.0.0.1:1/b", "http://127.0.0.1:1/b"},
                      AccountCase{"LastChannelWithoutState", false, "", true, "http://127.0.0.1:1/b", "http://127.0.0.1:1/b"},
                      AccountCase{"StateOnly", true, "http://127.0.0.1:1/a", false, "", "http://127.0.0.1:1/a"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(AppTest, StartupOpensTheLogAndRemovesTheOldExecutable) {
  const std::string exe = dir_.Path("bin/launcher");
  WriteText(exe, "current");
  WriteText(exe + ".old", "previous");
  App& app = Make(Program{"0.3.3", exe, {}});
  app.startup(host_.context());
  EXPECT_FALSE(fake::Exists(exe + ".old"));
  EXPECT_TRUE(fake::Exists(exe));
  ASSERT_TRUE(host_.WaitUntil([](const auto& ops) {
    return !ops.empty() && ops.back().Kind == "emit" && ops.back().Args[0].starts_with(R"({"phase":"error")");
  }));
  app.stop();
  app.shutdown(host_.context());
  EXPECT_NE(LogText().find("lanceur 0.3.3, stockage " + store_.Feed() + ", canal live, jeu " + dir_.Path("game")),
            std::string::npos)
      << LogText();
  EXPECT_NE(LogText().find("canal : channels/live.json : HTTP 404"), std::string::npos) << LogText();
  // A second start without a leftover is quiet.
  App& again = Make(Program{"0.3.3", exe, {}});
  again.startup(host_.context());
  EXPECT_TRUE(fake::Exists(exe));
}

}  // namespace
}  // namespace et
