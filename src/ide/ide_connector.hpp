#pragma once
// The IDE connector's shared state and the request queue that carries calls
// from the commands to the current connection.
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tw::ide {

// One call's outcome: the extension's result, or its error text.
struct Outcome {
  bool ok = true;
  json value;
  std::string error;
};

struct IdeRequest {
  std::string command;
  json args;
  std::promise<Outcome> reply;  // dropped unanswered: the call's answer is lost
};

// An unbounded first-in-first-out queue with one receiving end. The sending
// end is one RequestSender shared by its holders; the queue has finished
// once the last holder has let go and nothing is left in it.
class RequestQueue {
 public:
  // False when the receiving end is gone.
  bool push(IdeRequest r);
  // Receiving end: called whenever there is something new to look at (an
  // item, or the last sender gone), from the pushing or releasing thread.
  void set_waker(std::function<void()> waker);
  std::optional<IdeRequest> pop();
  bool finished();
  // The receiving end goes: queued requests are dropped, later pushes fail.
  void close_receiver();
  void sender_gone();

 private:
  std::mutex m_;
  std::deque<IdeRequest> items_;
  bool senders_ = true;
  bool receiver_ = true;
  std::function<void()> waker_;
};

class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<RequestQueue> q) : q_(std::move(q)) {}
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender() { q_->sender_gone(); }
  bool send(IdeRequest r) { return q_->push(std::move(r)); }

 private:
  std::shared_ptr<RequestQueue> q_;
};

struct IdeConnector {
  bool connected = false;
  uint16_t port = 7890;
  std::optional<std::string> last_error;
  std::shared_ptr<RequestSender> sender;
  // Each connect or disconnect begins a generation; only the connection of
  // the current one writes `connected` and `last_error`.
  uint64_t generation = 0;
};

// {connected, port, last_error}
json status_json(const IdeConnector& c);

}  // namespace tw::ide
