#include "shell/event_batch.hpp"

#include <utility>

#include "common/json.hpp"

namespace tw::shell {

namespace {

std::string name_text(const std::string& name) {
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

const char* const kDeliverEvents =
    "var a = JSON.parse(e); for (var i = 0; i < a.length; i += 2) { try { window.__tw_event && "
    "window.__tw_event(a[i], a[i + 1]); } catch (x) {} }";

std::string events_text(const std::vector<const PageEvent*>& events) {
  std::string s = "[";
  bool first = true;
  for (const PageEvent* e : events) {
    if (!first) s += ',';
    first = false;
    s += name_text(e->name);
    s += ',';
    s += e->payload;
  }
  s += ']';
  return s;
}

std::optional<EventBatch::Clock::duration> EventBatch::add(PageEvent event, Clock::time_point now) {
  std::lock_guard g(m_);
  queue_.push_back(std::move(event));
  if (due_) return std::nullopt;
  due_ = true;
  if (!last_flush_ || now - *last_flush_ >= frame_) return Clock::duration::zero();
  return frame_ - (now - *last_flush_);
}

std::vector<PageEvent> EventBatch::take(Clock::time_point now) {
  std::lock_guard g(m_);
  due_ = false;
  // A flush that found nothing does not hold back the next event.
  if (!queue_.empty()) last_flush_ = now;
  return std::exchange(queue_, {});
}

}  // namespace tw::shell
