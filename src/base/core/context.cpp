#include "base/core/context.h"

#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include "base/core/mutex.h"

namespace et {
namespace {

using Clock = std::chrono::steady_clock;
using TimerKey = std::pair<Clock::time_point, uint64_t>;

// One thread serves the deadlines of every context: it sleeps exactly until the earliest one,
// so a deadline costs an entry here, not a thread of its own. Callbacks run on that thread
// without the timer's lock held.
class DeadlineTimer {
 public:
  // Never destroyed: its thread may still be waiting while static objects are torn down.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  TimerKey Add(Clock::time_point when, std::function<void()> fire) {
    MutexLock lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    TimerKey key{when, next_id_++};
    bool earliest = due_.empty() || key < due_.begin()->first;
    due_.emplace(key, std::move(fire));
    if (earliest) cv_.notify_one();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::function<void()> dropped;
    MutexLock lock(mu_);
    if (auto it = due_.find(key); it != due_.end()) {
      dropped = std::move(it->second);
      due_.erase(it);
    }
  }

 private:
  void Run() {
    MutexLock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        lock.wait(cv_);
        continue;
      }
      auto first = due_.begin();
      // A copy: the entry may be removed while the lock is released for the wait.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        lock.waitUntil(cv_, when);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::function<void()>> due_ ET_GUARDED_BY(mu_);
  uint64_t next_id_ ET_GUARDED_BY(mu_) = 1;
  bool started_ ET_GUARDED_BY(mu_) = false;
};

}  // namespace

const Error ErrCanceled = Error::New("context canceled", ErrorKind::Cancelled);
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded", ErrorKind::Cancelled);

bool IsCancellation(const Error& err) { return err.Is(ErrCanceled) || err.Is(ErrDeadlineExceeded); }

struct Context::State {
  Mutex mu;
  std::condition_variable cv;
  Error err ET_GUARDED_BY(mu);
  uint64_t next_id ET_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks ET_GUARDED_BY(mu);
  bool running ET_GUARDED_BY(mu) = false;  // callbacks are being run by the cancelling thread
  std::thread::id runner ET_GUARDED_BY(mu);
  Registration parent_link;  // keeps the parent's callback that cancels us; set once, at creation
  std::optional<TimerKey> deadline ET_GUARDED_BY(mu);  // this context's entry in the deadline timer

  // The last owner is gone, so no other thread can hold the lock.
  ~State() ET_NO_THREAD_SAFETY_ANALYSIS {
    if (deadline) DeadlineTimer::Get().Remove(*deadline);
  }

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    std::optional<TimerKey> timer;
    {
      MutexLock lock(mu);
      if (err) return;
      err = why;
      fns.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
      timer = std::exchange(deadline, std::nullopt);
    }
    cv.notify_all();
    if (timer) DeadlineTimer::Get().Remove(*timer);
    for (auto& [id, fn] : fns) fn();
    {
      MutexLock lock(mu);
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
  MutexLock lock(state_->mu);
  if (state_->callbacks.erase(id_) == 0 && state_->runner != std::this_thread::get_id()) {
    while (state_->running) lock.wait(state_->cv);
  }
  lock.unlock();
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->parent_link = OnCancel([weak, parent = state_.get()] {
    Error why;
    {
      MutexLock lock(parent->mu);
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
  // A huge duration means "never": no timer, and no overflow of the clock.
  auto now = Clock::now();
  if (d >= Clock::time_point::max() - now) return child;
  // The timer holds the state only weakly, so an abandoned context is freed (and its entry
  // removed) without waiting for its deadline.
  std::weak_ptr<State> weak = child.state_;
  MutexLock lock(child.state_->mu);
  if (!child.state_->err) {
    child.state_->deadline = DeadlineTimer::Get().Add(now + d, [weak] {
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
    });
  }
  return child;
}

void Context::Cancel() const { state_->cancel(ErrCanceled); }

bool Context::Done() const {
  MutexLock lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  MutexLock lock(state_->mu);
  return state_->err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto until = Clock::now() + d;
  MutexLock lock(state_->mu);
  while (!state_->err) {
    if (lock.waitUntil(state_->cv, until) == std::cv_status::timeout) break;
  }
  return static_cast<bool>(state_->err);
}

void Context::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->err) lock.wait(state_->cv);
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  MutexLock lock(state_->mu);
  if (state_->err) {
    lock.unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

}  // namespace et
