// A window host without a window, for tests: records every emitted event and window operation in
// the order received, and lets a test call the bound methods as the page would. Safe for
// concurrent use from any thread, like the real host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/host.h"

namespace et::host {

class FakeHost : public Host {
 public:
  // One recorded call: "emit" (with the event's name and arguments), "minimise", "unminimise",
  // "show", "quit" or "release-single-instance".
  struct Op {
    std::string Kind;  // "emit", "quit", ...: the method called
    std::string Name;
    std::vector<std::string> Args;
  };

  FakeHost() : ctx_{Context::Background(), this} {}
  ~FakeHost() override {
    if (startup_.joinable()) startup_.join();
  }

  // The context the start-up hook receives.
  const HostContext& context() const { return ctx_; }

  // Runs the start-up hook on a thread of its own, waits for Quit, then runs the shutdown hook
  // on this thread, as the real host does.
  Status Run(Settings settings) override {
    {
      std::lock_guard lock(mu_);
      settings_ = std::move(settings);
    }
    if (settings_.OnStartup) startup_ = std::thread([this] { settings_.OnStartup(ctx_); });
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return quit_; });
    }
    if (startup_.joinable()) startup_.join();
    if (settings_.OnShutdown) settings_.OnShutdown(ctx_);
    return {};
  }

  // Calls a bound method of the last Run's settings as the page would; an error when there is no
  // such method.
  Result<std::string> Call(std::string_view name, std::string_view args = "[]") {
    for (const auto& b : settings_.Bindings)
      if (b.Name == name) return b.Call(args);
    return Fail(Errorf("no bound method {}", name));
  }

  void Emit(std::string_view name, std::vector<std::string> args) override {
    Record({"emit", std::string(name), std::move(args)});
  }
  void Minimise() override { Record({"minimise", {}, {}}); }
  void Unminimise() override { Record({"unminimise", {}, {}}); }
  void Show() override { Record({"show", {}, {}}); }
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    ops_.push_back({"quit", {}, {}});
    changed_.notify_all();
  }
  void ReleaseSingleInstance() override { Record({"release-single-instance", {}, {}}); }

  // Everything recorded so far, in order.
  std::vector<Op> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }
  // The single argument of every event `name`, in order.
  std::vector<std::string> events(std::string_view name = "view") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& o : ops_)
      if (o.Kind == "emit" && o.Name == name && !o.Args.empty()) out.push_back(o.Args[0]);
    return out;
  }
  size_t count(std::string_view op) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& o : ops_) n += o.Kind == op;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    ops_.clear();
  }

  // Waits until `done(ops)` holds for the recorded operations or `limit` has passed; returns
  // whether it held.
  bool WaitUntil(const std::function<bool(const std::vector<Op>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(ops_); });
  }

 private:
  void Record(Op op) {
    std::lock_guard lock(mu_);
    ops_.push_back(std::move(op));
    changed_.notify_all();
  }

  HostContext ctx_;
  Settings settings_;
  std::thread startup_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Op> ops_;
  bool quit_ = false;
};

}  // namespace et::host
