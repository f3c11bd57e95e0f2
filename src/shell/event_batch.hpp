#pragma once
// Host events on their way to the pages. A stream of events (an answer comes
// as one event per chunk) is gathered and handed to each page in one script
// call per frame instead of one call per event: in the order the events came,
// none left out, and an event after a quiet spell goes out at once. No GTK
// here: the shell runs the flushes on its main loop.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tw::shell {

struct PageEvent {
  std::string name;
  std::string payload;              // JSON text
  std::optional<std::string> only;  // the label of the one window it is for; else every window that listens
};

// The script that hands `events` to a page one after the other, each through
// window.__tw_event, by the function events_receiver_script defines in every
// page of ours. A listener that throws keeps no later event from the page, as
// when each event had a script of its own.
std::string events_script(const std::vector<const PageEvent*>& events);
// Placed at document start in each of our pages.
std::string events_receiver_script();

class EventBatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `frame`: the least time between two flushes while events keep coming.
  explicit EventBatch(Clock::duration frame = std::chrono::milliseconds(16)) : frame_(frame) {}

  // Adds an event; any thread. When it starts a batch, answers the delay after
  // which the caller runs flush (zero when the last flush is a frame ago or
  // longer); nothing while a flush is due anyway.
  std::optional<Clock::duration> add(PageEvent event, Clock::time_point now = Clock::now());

  // Takes the events gathered so far, in order; the next added event starts a
  // new batch. Main thread.
  std::vector<PageEvent> take(Clock::time_point now = Clock::now());

 private:
  const Clock::duration frame_;
  std::mutex m_;
  std::vector<PageEvent> queue_;
  bool due_ = false;
  std::optional<Clock::time_point> last_flush_;
};

}  // namespace tw::shell
