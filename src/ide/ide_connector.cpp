/*
 * Carries calls from command threads to a connection through a mutex-guarded queue, and renders
 * the connector's state as JSON. A push and the loss of the sending end both call the waker, so
 * that the receiving end pops again and checks whether the queue has finished.
 */
#include "ide/ide_connector.hpp"

namespace tw::ide {

bool RequestQueue::push(IdeRequest r) {
  std::function<void()> wake;
  {
    std::lock_guard l(m_);
    if (!receiver_) return false;
    items_.push_back(std::move(r));
    wake = waker_;
  }
  // Called from a copy after the lock is released: a waker that called pop() or finished() under
  // it would deadlock on the non-recursive mutex.
  if (wake) wake();
  return true;
}

void RequestQueue::set_waker(std::function<void()> waker) {
  std::lock_guard l(m_);
  waker_ = std::move(waker);
}

std::optional<IdeRequest> RequestQueue::pop() {
  std::lock_guard l(m_);
  if (items_.empty()) return std::nullopt;
  IdeRequest r = std::move(items_.front());
  items_.pop_front();
  return r;
}

bool RequestQueue::finished() {
  std::lock_guard l(m_);
  return !senders_ && items_.empty();
}

void RequestQueue::close_receiver() {
  std::deque<IdeRequest> dropped;
  std::function<void()> waker;
  {
    std::lock_guard l(m_);
    receiver_ = false;
    dropped.swap(items_);
    waker.swap(waker_);
  }
  // Dropped here, outside the lock: their callers learn that the answer is lost.
}

void RequestQueue::sender_gone() {
  std::function<void()> wake;
  {
    std::lock_guard l(m_);
    senders_ = false;
    wake = waker_;
  }
  if (wake) wake();
}

json status_json(const IdeConnector& c) {
  return json{{"connected", c.connected},
              {"port", c.port},
              {"last_error", c.last_error ? json(*c.last_error) : json(nullptr)}};
}

}  // namespace tw::ide
