/*
 * Checks the view the page receives: its exact JSON, when a change is emitted, and how progress
 * reports drive speed and message. The speed tests feed a sequence of reports with made-up times
 * and compare the view after each one, since every result depends on the reports before it.
 */
#include <chrono>

#include "app_fixture.h"
#include "support/cases.h"
#include "support/stages.h"

namespace et {
namespace {

using support::PrintTo;  // parameter rows show their names in test output

using namespace std::chrono_literals;

TEST_F(AppTest, InitialViewAsThePageReceivesIt) {
  App& app = Make(Program{"0.3.3", std::nullopt, {}});
  EXPECT_EQ(ViewJSON(app.View()),
            R"({"phase":"connecting","message":"Connecting to the update server…","speed":0,"installed":"",)"
            R"("available":"","channel":"live","notes":"","notesFor":"","server":"unknown","players":0,)"
            R"("launcher":"0.3.3","canPlay":false})");
  // The whole text is compared, so key order counts too. The progress key is absent until a value
  // is set, as the first comparison shows.
  et::View v = app.View();
  v.Progress = std::make_shared<const Progress>(Progress{Stage::Download, 5, 9});
  v.Speed = 420.5;
  EXPECT_EQ(ViewJSON(v),
            R"({"phase":"connecting","message":"Connecting to the update server…",)"
            R"("progress":{"stage":"download","done":5,"total":9},"speed":420.5,"installed":"",)"
            R"("available":"","channel":"live","notes":"","notesFor":"","server":"unknown","players":0,)"
            R"("launcher":"0.3.3","canPlay":false})");
}

TEST_F(AppTest, SetEmitsOnlyOnceTheHostContextIsKnown) {
  App& app = Make();
  // Before a context is attached the change is stored but not sent. The next emit carries the
  // whole view, so "0.9" still reaches the page.
  AppProbe(app).set([](et::View& v) { v.Installed = "0.9"; });
  EXPECT_TRUE(host_.ops().empty());
  EXPECT_EQ(app.View().Installed, "0.9");
  AppProbe(app).attach(host_.context());
  AppProbe(app).set([](et::View& v) { v.Available = "1.0"; });
  ASSERT_EQ(Views().size(), 1u);
  EXPECT_EQ(Last().Installed, "0.9");
  EXPECT_EQ(Last().Available, "1.0");
}

// One report of a sequence and what the view holds after it.
struct Report_ {
  const char* Stage;
  int64_t Done;
  std::chrono::milliseconds At;
  double Speed;  // expected Speed afterwards
  const char* Message;
};

struct SpeedCase {
  const char* Name;
  // A nonzero start tells a speed left alone from one reset to 0.
  double StartSpeed;
  std::vector<Report_> Reports;
};

class Speed : public AppTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(Speed, FollowsTheDownloadReports) {
  App& app = Attached();
  AppProbe(app).set([&](et::View& v) { v.Speed = GetParam().StartSpeed; });
  // The clock is read once and offsets are added to it, so the intervals are exact and nothing has
  // to wait.
  const auto t0 = App::Clock::now();
  for (const Report_& r : GetParam().Reports) {
    SCOPED_TRACE(testing::Message() << r.Stage << " " << r.Done << " at " << r.At.count() << " ms");
    AppProbe(app).onProgress(Progress{StageNamed(r.Stage), r.Done, 1000}, t0 + r.At);
    et::View v = app.View();
    EXPECT_DOUBLE_EQ(v.Speed, r.Speed);
    EXPECT_EQ(v.Message, r.Message);
    ASSERT_TRUE(v.Progress);
    EXPECT_EQ(v.Progress->Done, r.Done);
  }
}

const char* const kDl = "Downloading update…";

// Speed is the growth since the last sample per second, taken whole when the speed was 0 and
// otherwise blended as 0.8 old plus 0.2 new: 400, then 500 per second gives 320 + 100 = 420. After
// a 30 ms gap the speed stays but the sample moves, so 100 to 300 in one second gives 200. A count
// that falls from 500 to 200 also only moves the sample, and 600 then gives 400. Any stage but
// download clears the sample, so the next download report has nothing to measure from.
INSTANTIATE_TEST_SUITE_P(
    Controller, Speed,
    ::testing::Values(
        SpeedCase{"FirstEstimateThenBlended", 0, {{"download", 0, 0ms, 0, kDl}, {"download", 400, 1000ms, 400, kDl}, {"download", 900, 2000ms, 420, kDl}}},
        SpeedCase{"FirstDownloadReportAfterCheckOnlySamples", 7, {{"check", 10, 0ms, 7, "Checking game files…"}, {"download", 0, 100ms, 7, kDl}, {"download", 100, 1100ms, 0.8 * 7 + 0.2 * 100, kDl}}},
        SpeedCase{"ReportsTooCloseLeaveSpeedButMoveTheSample", 0, {{"download", 0, 0ms, 0, kDl}, {"download", 100, 30ms, 0, kDl}, {"download", 300, 1030ms, 200, kDl}}},
        SpeedCase{"OvertakenReportLeavesSpeedButTakesTheSample", 0, {{"download", 500, 0ms, 0, kDl}, {"download", 200, 1000ms, 0, kDl}, {"download", 600, 2000ms, 400, kDl}}},
        SpeedCase{"InstallClearsSpeedAndSample", 50, {{"download", 0, 0ms, 50, kDl}, {"install", 0, 1000ms, 0, "Installing…"}, {"download", 900, 2000ms, 0, kDl}}},
        SpeedCase{"UnknownStageOnlyMovesProgressAndClearsSample", 50, {{"download", 0, 0ms, 50, kDl}, {"other", 3, 1000ms, 50, kDl}, {"download", 900, 2000ms, 50, kDl}}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace et
