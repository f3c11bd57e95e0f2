#include "shell/event_batch.hpp"

#include <utility>

#include "common/json.hpp"

namespace tw::shell {

namespace {

std::string name_text(const std::string& name) {
  return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string events_script(const std::vector<const PageEvent*>& events) {
  // One call of a global function with one JSON argument: the script engine
  // reads a script of that shape as data, without compiling it and without
  // keeping its code. A script each frame that had to be compiled made the
  // web process grow (a bare window, 8,000 flushes of 30 events: +76 MB,
  // against +5 MB in this shape).
  std::string s = "__tw_events([";
  bool first = true;
  for (const PageEvent* e : events) {
    if (!first) s += ',';
    first = false;
    s += name_text(e->name);
    s += ',';
    s += e->payload;
  }
  s += "])";
  return s;
}

std::string events_receiver_script() {
  // Name and payload pairs; an exception stays with its own event.
  return "window.__tw_events = function (e) { for (var i = 0; i < e.length; i += 2) { try { window.__tw_event && "
         "window.__tw_event(e[i], e[i + 1]); } catch (x) {} } };";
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
