// A gate for test servers that must hold a request: Wait() blocks until Open() (or until the
// time-out, so that a test that fails never hangs), and once open it stays open. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace et {

class Gate {
 public:
  explicit Gate(std::chrono::seconds limit) : limit_(limit) {}

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit_, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const std::chrono::seconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace et
