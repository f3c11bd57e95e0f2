#pragma once
// A shared state: one object behind its own mutex. A holder that leaves by an
// unexpected exception marks the state poisoned (an answered CommandError does
// not); commands that declare the state answer the poisoned-lock text from
// then on, the others go on with it.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "common/errors.hpp"

namespace tw {

template <typename T>
class Shared {
 public:
  template <typename... A>
  explicit Shared(A&&... a) : value_(std::forward<A>(a)...) {}

  class Guard {
   public:
    explicit Guard(Shared& s) : s_(&s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (s_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_ && AnsweredError::alive() == 0)
        s_->poisoned_ = true;
    }
    T* operator->() { return &s_->value_; }
    T& operator*() { return s_->value_; }
    void unlock() { lock_.unlock(); }

   private:
    Shared* s_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Locks whatever the poison state (commands without a declared state).
  Guard lock() { return Guard(*this); }

  // Locks, answering the poisoned-lock text when an earlier holder failed.
  Guard lock_checked() {
    Guard g(*this);
    if (poisoned_) throw CommandError(kPoisonedLock);
    return g;
  }

  bool poisoned() const { return poisoned_; }
  void mark_poisoned() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  T value_;
  std::atomic<bool> poisoned_{false};
};

template <typename T>
using SharedPtr = std::shared_ptr<Shared<T>>;

}  // namespace tw
