// Cancellation contexts: a tree of cancel signals with optional deadlines.
// A Context is a cheap handle (shared state); copies observe and cancel the same signal.
// Safe for concurrent use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/core/error.h"

namespace et {

// The errors a cancelled context reports; callers test them by identity.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// True when `err` wraps the cancellation or deadline error of a context.
bool IsCancellation(const Error& err);

class Context {
  struct State;

 public:
  // RAII registration of a cancel callback. Destroying it unregisters the callback; when the
  // callback is running on another thread at that moment, the destructor waits for it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    void reset();
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A root context, cancelled only by Cancel().
  static Context Background();

  // A child: cancelled when this context is, or by its own Cancel(). A child of an already
  // cancelled context is born cancelled, with the parent's error.
  Context Child() const;
  // A child that cancels itself with ErrDeadlineExceeded after `d`.
  Context WithTimeout(std::chrono::nanoseconds d) const;

  // Cancels this context and its children with ErrCanceled; later calls do nothing.
  void Cancel() const;
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; an empty Error before.
  Error Err() const;
  // Blocks until done or until `d` has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;
  void Wait() const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread (at once, on this
  // thread, when it is already done). `fn` must be short and must not throw.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace et
