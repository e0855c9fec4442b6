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
  Mutex Mu;
  std::condition_variable Cv;
  Error Err ET_GUARDED_BY(Mu);
  uint64_t NextId ET_GUARDED_BY(Mu) = 1;
  std::map<uint64_t, std::function<void()>> Callbacks ET_GUARDED_BY(Mu);
  bool Running ET_GUARDED_BY(Mu) = false;  // callbacks are being run by the cancelling thread
  std::thread::id Runner ET_GUARDED_BY(Mu);
  Registration ParentLink;  // keeps the parent's callback that cancels us; set once, at creation
  std::optional<TimerKey> Deadline ET_GUARDED_BY(Mu);  // this context's entry in the deadline timer

  // The last owner is gone, so no other thread can hold the lock.
  ~State() ET_NO_THREAD_SAFETY_ANALYSIS {
    if (Deadline) DeadlineTimer::Get().Remove(*Deadline);
  }

  void cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    std::optional<TimerKey> timer;
    {
      MutexLock lock(Mu);
      if (Err) return;
      Err = why;
      fns.swap(Callbacks);
      Running = true;
      Runner = std::this_thread::get_id();
      timer = std::exchange(Deadline, std::nullopt);
    }
    Cv.notify_all();
    if (timer) DeadlineTimer::Get().Remove(*timer);
    for (auto& [id, fn] : fns) fn();
    {
      MutexLock lock(Mu);
      Running = false;
    }
    Cv.notify_all();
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
  MutexLock lock(state_->Mu);
  if (state_->Callbacks.erase(id_) == 0 && state_->Runner != std::this_thread::get_id()) {
    while (state_->Running) lock.wait(state_->Cv);
  }
  lock.unlock();
  state_.reset();
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::Child() const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  child->ParentLink = OnCancel([weak, parent = state_.get()] {
    Error why;
    {
      MutexLock lock(parent->Mu);
      why = parent->Err;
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
  MutexLock lock(child.state_->Mu);
  if (!child.state_->Err) {
    child.state_->Deadline = DeadlineTimer::Get().Add(now + d, [weak] {
      if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
    });
  }
  return child;
}

void Context::Cancel() const { state_->cancel(ErrCanceled); }

bool Context::Done() const {
  MutexLock lock(state_->Mu);
  return static_cast<bool>(state_->Err);
}

Error Context::Err() const {
  MutexLock lock(state_->Mu);
  return state_->Err;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  const auto until = Clock::now() + d;
  MutexLock lock(state_->Mu);
  while (!state_->Err) {
    if (lock.waitUntil(state_->Cv, until) == std::cv_status::timeout) break;
  }
  return static_cast<bool>(state_->Err);
}

void Context::Wait() const {
  MutexLock lock(state_->Mu);
  while (!state_->Err) lock.wait(state_->Cv);
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  MutexLock lock(state_->Mu);
  if (state_->Err) {
    lock.unlock();
    fn();
    return Registration();
  }
  uint64_t id = state_->NextId++;
  state_->Callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

}  // namespace et
