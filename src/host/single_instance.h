// One launcher window per user session: the first process holds a lock and listens for later
// launches; a later launch hands its arguments and working folder to it and ends.
//
// Where the lock lives: the lock file "<id>.lock" and the socket "<id>.sock" in $XDG_RUNTIME_DIR
// when that names a folder of this user closed to others, else in "/tmp/<id>-<uid>", a folder
// created with mode 0700 and refused when it belongs to someone else or is open to others (then
// every launch runs on its own). The lock is an flock(2) on the lock file, so the kernel drops it
// when its holder dies: the next launch then takes over and replaces the stale socket. The socket
// accepts only peers of the same user id, and a launch hands over only to a listener of its own
// user id.
// On Windows the lock is a named mutex of the logon session and hand-overs arrive on a named pipe
// closed to other users and to remote clients (single_instance_windows.cpp); a name another
// process took first is not ours, and a launch hands over only to a server of its own user.
//
// A launcher restarted by its own self-update: the quitting process calls Release() right before
// it starts the new one. Release stops answering hand-overs, removes the socket and unlocks, so
// the new process comes up as the first instance while the old window is still closing.
//
// Threads: Claim runs on the caller's thread. The hand-over handler runs on one background
// thread of this object, one hand-over after another. That thread receives several hand-overs
// at once, each given two seconds to arrive whole, so a stalled local client delays no other. Release may be called from any thread,
// the handler's included; the destructor releases and must not run on the handler's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/core/mutex.h"
#include "host/host.h"

namespace et::host {

class SingleInstance {
 public:
  using Handler = std::function<void(const SecondLaunch&)>;
  enum class Outcome {
    First,       // this process holds the lock and receives later launches
    HandedOver,  // a running instance took `self`; this process should end with status 0
    Alone,       // no lock could be had and no running instance answered: run on its own
  };

  struct Options {
    // The longest hand-over a listener reads; a longer one is refused unanswered.
    size_t MaxHandOver = 1 << 20;
  };

  SingleInstance();
  explicit SingleInstance(Options options);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Takes the lock for `id`, or hands `self` to the process that holds it. A holder that has
  // only just taken the lock is given up to three seconds to start listening.
  Outcome Claim(std::string_view id, const SecondLaunch& self, Handler on_launch);

  // Stops answering hand-overs, removes the socket and gives up the lock. Later calls do nothing.
  void Release();

  // The folder of the lock and the socket for this user; empty when none is safe to use (and
  // on Windows, whose named mutex and pipe need no folder).
  static std::string Folder(std::string_view id);

  // Where later launches of `id` hand over: the socket's path (Linux), the pipe's name (Windows).
  static std::string Endpoint(std::string_view id);

  // The hand-over's wire form: {"args": [...], "cwd": "..."}.
  static std::string Encode(const SecondLaunch& launch);
  static bool Decode(std::string_view text, SecondLaunch* out);

 private:
  struct State;  // the system's handles and names: each backend defines its own

  bool Listen(const std::string& name) ET_REQUIRES(mu_);
  void Serve(Handler on_launch) ET_EXCLUDES(mu_);

  const Options options_;
  Mutex mu_;
  const std::unique_ptr<State> state_ ET_PT_GUARDED_BY(mu_);
  std::thread listener_;  // started by Claim, joined by the destructor
};

}  // namespace et::host
