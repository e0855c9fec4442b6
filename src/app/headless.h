// The controller without a window: for scripts, the demo and checking a machine's setup.
#pragma once

#include <ostream>

#include "app/app.h"

namespace et {

// Runs the start-up hook against a window-less host that writes each view event to `out` as one
// JSON line, waits until the first refresh has ended (ready or error, or a launcher restart),
// then runs the shutdown hook. Returns 0 when the game is ready, 1 otherwise. Cancelling `ctx`
// (an interrupt) cancels the refresh. Call it from the main thread. Builds with test hooks press
// Play once ready when EMBERTIDE_TEST_PLAY is set: a line "play" and Play's answer as JSON, then
// the wait for the quit that follows a start.
int RunHeadless(App& app, const Context& ctx, std::ostream& out);

}  // namespace et
