#include "app/headless.h"

#include <condition_variable>
#include <string_view>

#include "base/core/mutex.h"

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
    finish(1);
  }
  void ReleaseSingleInstance() override {}

  int wait() {
    MutexLock lock(mu_);
    while (status_ < 0) lock.wait(done_);
    return status_;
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
};

}  // namespace

int RunHeadless(App& app, const Context& ctx, std::ostream& out) {
  LineHost host(out);
  host::HostContext hc{ctx, &host};
  app.startup(hc);
  int status = host.wait();
  app.shutdown(hc);
  // The host lives on this stack: nothing may emit to it once this returns.
  app.stop();
  return status;
}

}  // namespace et
