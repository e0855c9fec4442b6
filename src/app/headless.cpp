#include "app/headless.h"

#include <condition_variable>
#include <string_view>

#include "base/core/mutex.h"
#include "base/encoding/json.h"
#include "base/os/system.h"

namespace et {
namespace {

class LineHost : public host::Host {
 public:
  explicit LineHost(std::ostream& out) : out_(out) {}

  Status Run(host::Settings) override { return Fail(Error::New("pas de fenêtre en mode sans fenêtre")); }
  void Emit(std::string_view name, std::vector<std::string> args) override {
    MutexLock lock(mu_);
    if (name != "view" || args.empty() || status_ >= 0) return;
    out_ << args[0] << '\n' << std::flush;
    // The controller writes "phase" first; these two phases end a refresh.
    std::string_view v = args[0];
    if (v.starts_with(R"({"phase":"ready")")) finish(0);
    if (v.starts_with(R"({"phase":"error")")) finish(1);
  }
  void Minimise() override {}
  void Unminimise() override {}
  void Show() override {}
  void Quit() override {
    MutexLock lock(mu_);
    quit_ = true;
    finish(1);
  }
  void ReleaseSingleInstance() override {}

  int wait() {
    MutexLock lock(mu_);
    while (status_ < 0) lock.wait(done_);
    return status_;
  }
  void waitForQuit() {
    MutexLock lock(mu_);
    while (!quit_) lock.wait(done_);
  }

 private:
  void finish(int status) ET_REQUIRES(mu_) {
    if (status_ < 0) status_ = status;
    done_.notify_all();
  }
  std::ostream& out_;
  Mutex mu_;
  std::condition_variable done_;
  int status_ ET_GUARDED_BY(mu_) = -1;
  bool quit_ ET_GUARDED_BY(mu_) = false;
};

}  // namespace

int RunHeadless(App& app, const Context& ctx, std::ostream& out) {
  LineHost host(out);
  host::HostContext hc{ctx, &host};
  app.startup(hc);
  int status = host.wait();
#ifdef EMBERTIDE_TEST_HOOKS
  // Whole-program tests press Play once the game is ready (EMBERTIDE_TEST_PLAY), as a player
  // would in the window, and see the launcher quit after it.
  if (status == 0 && !GetEnv("EMBERTIDE_TEST_PLAY").empty()) {
    std::string refused = app.Play();
    out << "play " << json::WriteCompact(json::Value(refused)) << '\n' << std::flush;
    if (refused.empty()) host.waitForQuit();
  }
#endif
  app.shutdown(hc);
  // The host lives on this stack: nothing may emit to it once this returns.
  app.stop();
  return status;
}

}  // namespace et
