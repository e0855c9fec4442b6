/*
 * Implements cancellation as a tree of shared states, each keeping the first error that ended it.
 * Cancel, a passed deadline and a cancelled parent all lead to State::cancel, which records the
 * error, wakes the waiters, then runs the callbacks on the calling thread with the mutex released.
 * Child registers such a callback on its parent, so cancellation travels down the tree and not up.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace et {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

bool IsCancellation(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  bool running = false;  // callbacks are being run by the cancelling thread
  std::thread::id runner;
  Registration parent_link;  // keeps the parent's callback that cancels us

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      // The first cause wins; later calls change nothing.
      if (err) return;
      err = why;
      // Taking the whole map means each callback runs at most once.
      fns.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
  }
};

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  // Nothing erased means cancel has taken the callback. Waiting for running to clear ensures it no
  // longer uses what its owner may destroy next. On the runner thread that wait would never end,
  // so it is skipped.
  if (state_->callbacks.erase(id_) == 0 && state_->running && state_->runner != std::this_thread::get_id())
    state_->cv.wait(lock, [&] { return !state_->running; });
  // Unlocked first, since this may be the last reference and the mutex dies with the state.
  lock.unlock();
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  // The child owns its parent through parent_link, so a strong pointer back would form a cycle. If
  // the parent is already cancelled, this runs at once and the child starts with the same error.
  child->parent_link = OnCancel([weak, parent = state_.get()] {
    Error why;
    {
      std::lock_guard lock(parent->mu);
      why = parent->err;
    }
    if (auto c = weak.lock()) c->cancel(why);
  });
  return Context(child);
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  Context child = Child();
  if (d <= std::chrono::nanoseconds::zero()) {
    // Already past: done before the caller sees it, with no timer to race against.
    child.state_->cancel(ErrDeadlineExceeded);
    return child;
  }
  // A huge duration means "never": clamp instead of overflowing the clock.
  auto now = std::chrono::steady_clock::now();
  auto deadline = d >= std::chrono::steady_clock::time_point::max() - now ? std::chrono::steady_clock::time_point::max()
                                                                           : now + d;
  // The timer thread holds the state only weakly while it sleeps on a private signal, so an
  // abandoned context is freed and its timer ends when the context is done.
  std::weak_ptr<State> weak = child.state_;
  std::thread([weak, deadline] {
    for (;;) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock lock(s->mu);
      if (s->err) return;
      // The wait holds a strong reference, dropped between rounds, so steps of at most 50 ms bound
      // how long an abandoned state lives on. A 120 ms timeout waits about 50, 50 and 20 ms.
      auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      s->cv.wait_until(lock, step, [&] { return static_cast<bool>(s->err); });
      if (s->err) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        // cancel locks this same mutex.
        lock.unlock();
        s->cancel(ErrDeadlineExceeded);
        return;
      }
    }
  }).detach();
  return child;
}

void Context::Cancel() const { state_->cancel(ErrCanceled); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

// True when the context ended, false when the time ran out first.
bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  if (state_->err) {
    // fn may lock this state again, as Child's callback does.
    lock.unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

}  // namespace et
