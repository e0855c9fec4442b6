// A bounded queue between threads that produce work and threads that do it: a producer blocks
// while the queue is full, which bounds the memory held by work in flight. The publisher's file
// reader hands chunks to its compressors through one; the patcher's download hands chunks to its
// workers through one.
// Safe for concurrent use from any number of producers and consumers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "base/core/context.h"
#include "base/core/mutex.h"

namespace et {

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  // The same, abandoned as soon as `ctx` is cancelled: a producer blocked in Push and the
  // consumers waiting in Pop come back at once. `ctx` must outlive the queue.
  WorkQueue(size_t capacity, const Context& ctx) : WorkQueue(capacity) {
    cancelled_ = ctx.OnCancel([this] { Abandon(); });
  }

  // Blocks while the queue is full; false (and `item` dropped) once the queue is closed.
  bool Push(T item) ET_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.size() >= capacity_) lock.wait(not_full_);
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item is there; nullopt once the queue is closed and empty.
  std::optional<T> Pop() ET_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && items_.empty()) lock.wait(not_empty_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // No more pushes; consumers drain what is queued, then get nullopt.
  void Close() ET_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Closes and drops everything still queued (after a failure).
  void Abandon() ET_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_ ET_GUARDED_BY(mu_);
  bool closed_ ET_GUARDED_BY(mu_) = false;
  // Declared last: unregistered first, before the fields its callback touches go away.
  Context::Registration cancelled_;
};

}  // namespace et
