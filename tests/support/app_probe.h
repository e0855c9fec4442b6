// Test-only access to the controller's inside: the steps the tests run one at a time and the
// fields they prepare or look at, which no caller of App may touch. App names this class its
// friend; only tests use it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "app/app.h"

namespace et {

class AppProbe {
 public:
  explicit AppProbe(App& app) : app_(app) {}

  Updater& updater() { return app_.updater_; }
  void setLog(Logger log) { app_.log_ = std::move(log); }

  bool busy() {
    MutexLock lock(app_.mu_);
    return app_.busy_;
  }
  void setBusy(bool busy) {
    MutexLock lock(app_.mu_);
    app_.busy_ = busy;
  }
  std::string account() {
    MutexLock lock(app_.mu_);
    return app_.account_;
  }
  void setAccount(std::string account) {
    MutexLock lock(app_.mu_);
    app_.account_ = std::move(account);
  }

  void attach(const host::HostContext& hc) { app_.attach(hc); }
  void set(const std::function<void(et::View&)>& mutate) { app_.set(mutate); }
  void onProgress(const Progress& report, App::Clock::time_point at) { app_.onProgress(report, at); }
  void refresh(bool repair) { app_.refresh(repair); }
  std::pair<bool, Error> selfUpdate(const Context& refresh, const et::Launcher& launcher) {
    return app_.selfUpdate(refresh, launcher);
  }
  void checkServer() { app_.checkServer(); }
  void watchServer() { app_.watchServer(); }
  // Waits for every background task the controller started.
  void waitTasks() { app_.tasks_.wait(); }

 private:
  App& app_;
};

}  // namespace et
