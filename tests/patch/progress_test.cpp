/*
 * Runs a ProgressReporter through scripted calls on a clock moved by hand and checks after each
 * call whether a report came out and what it held. The steps of a case share one reporter, so
 * counters and throttle state carry from step to step but not from case to case. A second test
 * builds the reporter without a callback and reads its state back instead.
 */
#include "patch/internal/progress_reporter.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/stages.h"

namespace et {
namespace {

using namespace patch;

using namespace std::chrono_literals;

// One call on the reporter after the clock has moved on by `after`, and the report it must make.
struct Step {
  enum Op { Stage, Add, Flush } Op;
  // Counted from the previous step, not from the start of the case.
  std::chrono::milliseconds After;
  int64_t N = 0;  // total for Stage, count for Add
  std::optional<Progress> Want;
};

Progress P(const char* stage, int64_t done, int64_t total) { return Progress{StageNamed(stage), done, total}; }

struct Case {
  const char* Name;
  std::vector<Step> Steps;
};

// The 100 ms run from the last report that a stage or an add made, and the end counts as inside:
// after a stage at 0 ms, adds of 10 and 5 at 10 and 99 ms stay silent, and an add of 1 at 100 ms
// reports 16. A flush at 50 ms does not restart the wait, so an add at 100 ms still reports.
TEST(Progress, ThrottlesToOneReportPer100msButNeverHoldsBackStagesOrTotals) {
  const Case cases[] = {
      {"a stage of total 0 reports every add",
       {{Step::Stage, 0ms, 0, P("check", 0, 0)},
        {Step::Add, 1ms, 5, P("check", 5, 0)},
        {Step::Add, 1ms, 0, P("check", 5, 0)}}},
      {"once Done passes Total every add reports",
       {{Step::Stage, 0ms, 10, P("check", 0, 10)},
        {Step::Add, 1ms, 4, std::nullopt},
        {Step::Add, 1ms, 7, P("check", 11, 10)},
        {Step::Add, 1ms, 1, P("check", 12, 10)}}},
      {"add(0) after more than 100 ms of silence reports",
       {{Step::Stage, 0ms, 100, P("check", 0, 100)},
        {Step::Add, 5ms, 3, std::nullopt},
        {Step::Add, 101ms, 0, P("check", 3, 100)},
        {Step::Add, 99ms, 0, std::nullopt}}},
      {"held back at 10 ms, out at 100 ms with what accumulated",
       {{Step::Stage, 0ms, 100, P("download", 0, 100)},
        {Step::Add, 10ms, 10, std::nullopt},
        {Step::Add, 89ms, 5, std::nullopt},
        {Step::Add, 1ms, 1, P("download", 16, 100)}}},
      {"reaching Total exactly goes out at once",
       {{Step::Stage, 0ms, 30, P("install", 0, 30)},
        {Step::Add, 100ms, 10, P("install", 10, 30)},
        {Step::Add, 1ms, 20, P("install", 30, 30)}}},
      {"a new stage reports at once and restarts the counters",
       {{Step::Stage, 0ms, 100, P("check", 0, 100)},
        {Step::Add, 1ms, 50, std::nullopt},
        {Step::Stage, 1ms, 40, P("check", 0, 40)},
        {Step::Stage, 1ms, 7, P("download", 0, 7)}}},
      {"flush reports and leaves the throttle alone",
       {{Step::Stage, 0ms, 100, P("install", 0, 100)},
        {Step::Add, 10ms, 4, std::nullopt},
        {Step::Flush, 40ms, 0, P("install", 4, 100)},
        {Step::Add, 50ms, 1, P("install", 5, 100)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<Progress> got;
    // The clock lambda holds now by reference, so moving now moves the reporter's time without any
    // sleeping.
    ProgressReporter rep([&](const Progress& p) { got.push_back(p); }, [&] { return now; });
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.Steps[i];
      now += s.After;
      got.clear();
      switch (s.Op) {
        case Step::Stage:
          // The stage name rides in the expected report.
          rep.stage(s.Want ? s.Want->Stage : Stage::Check, s.N);
          break;
        case Step::Add:
          rep.add(s.N);
          break;
        case Step::Flush:
          rep.flush();
          break;
      }
      // Ends the test on a wrong count, since got[0] below needs an element.
      ASSERT_EQ(got.size(), s.Want ? 1u : 0u);
      if (s.Want) {
        EXPECT_EQ(got[0].Stage, s.Want->Stage);
        EXPECT_EQ(got[0].Done, s.Want->Done);
        EXPECT_EQ(got[0].Total, s.Want->Total);
      }
    }
  }
}

// The total of 7 is kept, while the add of 5 leaves Done at 0.
TEST(Progress, WithoutCallbackRecordsTheStageAndCountsNothing) {
  ProgressReporter rep(nullptr);
  rep.stage(Stage::Check, 7);
  rep.add(5);
  rep.flush();
  Progress p = rep.current();
  EXPECT_EQ(p.Stage, Stage::Check);
  EXPECT_EQ(p.Done, 0);
  EXPECT_EQ(p.Total, 7);
}

}  // namespace
}  // namespace et
