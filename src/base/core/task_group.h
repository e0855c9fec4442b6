// Background tasks that are waited for: each runs on a thread of its own, and the owner waits
// for every one before it destroys what they use. The controller runs its refresh, server watch
// and quit timer in one; the window host runs the page's calls in another and waits for them
// when the window has closed.
//
// Threads: start() and wait() may be called from any thread, start() also from inside a task
// (wait() never from inside one of its own tasks). Destroying the group waits like wait().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/core/mutex.h"

namespace et {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  // Runs `fn` on a new thread and returns at once.
  void start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    std::vector<Task> finished;
    MutexLock lock(mu_);
    // Join the tasks that have ended, so that a long session keeps no dead threads around.
    std::erase_if(tasks_, [&](Task& k) {
      if (!k.Done->load()) return false;
      finished.push_back(std::move(k));
      return true;
    });
    tasks_.push_back({std::move(t), std::move(done)});
    for (auto& k : finished) k.Thread.join();  // each has returned from its function already
  }

  // Waits for every task, including tasks they start meanwhile.
  void wait() {
    for (;;) {
      std::vector<Task> all;
      {
        MutexLock lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& k : all) k.Thread.join();
    }
  }

 private:
  struct Task {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  Mutex mu_;
  std::vector<Task> tasks_ ET_GUARDED_BY(mu_);
};

}  // namespace et
