// The controller's background tasks: each runs on a thread of its own. Destroying the group
// waits for every task still running, so nothing outlives the controller it uses.
// start() may be called from any thread, also from inside a task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace et {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { wait(); }

  void start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    std::vector<task> finished;
    std::lock_guard lock(mu_);
    // Join the tasks that have ended, so that a long session keeps no dead threads around.
    std::erase_if(tasks_, [&](task& k) {
      if (!k.done->load()) return false;
      finished.push_back(std::move(k));
      return true;
    });
    tasks_.push_back({std::move(t), std::move(done)});
    for (auto& k : finished) k.thread.join();  // each has returned from its function already
  }

  // Waits for every task, including tasks they start meanwhile.
  void wait() {
    for (;;) {
      std::vector<task> all;
      {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& k : all) k.thread.join();
    }
  }

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<task> tasks_;
};

}  // namespace et
