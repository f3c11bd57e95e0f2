/*
 * Carries IDE calls over a WebSocket to a port on the local machine. A connection connects, shakes
 * hands, then runs a read loop beside a write pump that takes one request at a time from the
 * queue. Each request gets a fresh id under which its promise waits, and the reply with that id
 * fulfils it, so replies may arrive in any order. Handlers run on one network thread, while the
 * connector's shared state is written under its lock and only by the connection whose generation
 * is current.
 */
#include "ide/connection.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/ids.hpp"

namespace tw::ide {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Accepts an object with "id", "result" and "error", or an array of exactly three values in that
// order: {"id":"a","result":1} and ["a",1,null] give the same response. The id must be a string
// and the error a string, null or absent; a missing result becomes null.
std::optional<BridgeResponse> parse_bridge_response(std::string_view text) {
  // The reply is outside input: the bounded parser reads it, and a reply key
  // given twice makes it no reply.
  std::set<std::string> seen;
  bool twice = false;
  json v;
  try {
    v = parse_json(text, [&](std::size_t depth, const std::string& k) {
      // Only keys at depth 1 count, so a result object may hold an "id" of its own.
      if (depth == 1 && (k == "id" || k == "result" || k == "error") && !seen.insert(k).second) twice = true;
    });
  } catch (const JsonError&) {
    return std::nullopt;
  }
  if (twice) return std::nullopt;
  const json *id = nullptr, *result = nullptr, *error = nullptr;
  if (v.is_object()) {
    auto find = [&](const char* k) -> const json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    id = find("id");
    result = find("result");
    error = find("error");
  } else if (v.is_array() && v.size() == 3) {
    id = &v[0];
    result = &v[1];
    error = &v[2];
  } else {
    return std::nullopt;
  }
  if (!id || !id->is_string()) return std::nullopt;
  if (error && !error->is_string() && !error->is_null()) return std::nullopt;
  BridgeResponse r;
  r.id = id->get<std::string>();
  r.result = result ? *result : json(nullptr);
  if (error && error->is_string()) r.error = error->get<std::string>();
  return r;
}

std::string request_frame(const std::string& id, const std::string& command, const json& args) {
  json frame{{"id", id}, {"command", command}, {"args", args}};
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return frame.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The connector's network thread: every connection's reads and writes run
// here, one at a time, so a stream is never used from two threads.
net::io_context& network() {
  // The context is deliberately not deleted, because the detached thread uses it until the process
  // ends. The work guard keeps run() from returning while no connection has work pending.
  static net::io_context* ctx = [] {
    auto* c = new net::io_context;
    static auto guard = net::make_work_guard(*c);
    std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

// The waiting calls of one connection, by request id.
struct PendingReplies {
  std::mutex m;
  std::map<std::string, std::promise<Outcome>> waiting;
};

// The WebSocket client's description of a failure.
std::string describe(const beast::error_code& ec, const websocket::response_type* res) {
  // The categories are taken from sample codes so that whole families of errors can be recognised.
  // The declined upgrade and the normal close belong to the WebSocket category too, so they must
  // be tested before it.
  static const auto& http_category = beast::http::make_error_code(beast::http::error::end_of_stream).category();
  static const auto& ws_category = websocket::make_error_code(websocket::error::closed).category();
  if (ec == websocket::error::upgrade_declined && res)
    return "HTTP error: " + std::to_string(res->result_int()) + " " + std::string(res->reason());
  if (ec == websocket::error::closed) return "Connection closed normally";
  if (ec.category() == http_category) return "HTTP format error: " + ec.message();
  if (ec.category() == ws_category) return "WebSocket protocol error: " + ec.message();
  return "IO error: " + ec.message();
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(SharedPtr<IdeConnector> connector, uint16_t port, uint64_t generation,
             std::shared_ptr<RequestQueue> queue)
      : connector_(std::move(connector)),
        port_(port),
        generation_(generation),
        queue_(std::move(queue)),
        ws_(network()) {}

  void start() {
    auto self = shared_from_this();
    // Until the queue finishes, it keeps its connection alive through this.
    queue_->set_waker([self] { net::post(network(), [self] { self->pump(); }); });
    net::post(network(), [self] {
      tcp::endpoint at(net::ip::address_v4::loopback(), self->port_);
      beast::get_lowest_layer(self->ws_).async_connect(at, [self](const beast::error_code& ec) {
        self->on_connect(ec);
      });
    });
  }

 private:
  // Writes the connector's fields only while this connection is the current one.
  template <typename F>
  void record(F&& f) {
    // If this connection has generation 3 and a newer connect raised the connector to 4, the write
    // is dropped.
    auto c = connector_->lock();
    if (c->generation == generation_) f(*c);
  }

  void on_connect(const beast::error_code& ec) {
    if (ec) return handshake_failed(describe(ec, nullptr));
    // The limit is 64 MiB; a larger message makes the read fail, which ends the reader.
    ws_.read_message_max(64ull * 1024 * 1024);
    auto self = shared_from_this();
    ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port_), "/",
                        [self](const beast::error_code& e) { self->on_handshake(e); });
  }

  // open_ stays false on this path, so pump() sends nothing. The queue is closed even when
  // record() skips an outdated connection.
  void handshake_failed(const std::string& text) {
    record([&](IdeConnector& c) {
      c.connected = false;
      c.last_error = text;
    });
    done_ = true;
    queue_->close_receiver();
  }

  void on_handshake(const beast::error_code& ec) {
    if (ec) return handshake_failed(describe(ec, &response_));
    record([](IdeConnector& c) {
      c.connected = true;
      c.last_error.reset();
    });
    open_ = true;
    // Must exist before read() and pump(), which both lead to code that dereferences it. The
    // pump() call picks up requests queued during the handshake, when earlier wake-ups returned at
    // once.
    pending_ = std::make_shared<PendingReplies>();
    read();
    pump();
  }

  // Takes the next request once the previous frame is written.
  void pump() {
    // Beast allows one outstanding write per stream, so a wake-up during a write does nothing; the
    // write's completion calls pump() again. The done_ test also protects pending_, which finish()
    // has reset.
    if (!open_ || writing_ || done_) return;
    auto next = queue_->pop();
    if (!next) {
      if (queue_->finished()) finish();
      return;
    }
    std::string id = uuid_v4();
    out_ = request_frame(id, next->command, next->args);
    {
      std::lock_guard l(pending_->m);
      // Registered before the write starts, so the promise is in place when the reply comes.
      pending_->waiting.insert_or_assign(id, std::move(next->reply));
    }
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    // The buffer only refers to out_, which is why the frame is a member and stays unchanged until
    // the write completes.
    ws_.async_write(net::buffer(out_), [self](const beast::error_code& ec, size_t) {
      self->writing_ = false;
      if (ec) {
        if (self->done_) return;
        std::string text = describe(ec, nullptr);
        self->record([&](IdeConnector& c) {
          c.connected = false;
          c.last_error = text;
        });
        self->finish();
        return;
      }
      self->pump();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(in_, [self](const beast::error_code& ec, size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    // Must come first, because pending_ is already gone once the reader is cancelled.
    if (reader_cancelled_) return;
    if (ec) {
      // A close frame, the end of the stream or a read error: the reader ends.
      record([](IdeConnector& c) { c.connected = false; });
      return;
    }
    // Binary messages, unreadable replies and unknown ids are skipped and reading goes on.
    if (ws_.got_text()) {
      auto text = beast::buffers_to_string(in_.data());
      if (auto reply = parse_bridge_response(text)) {
        std::optional<std::promise<Outcome>> waiting;
        {
          std::lock_guard l(pending_->m);
          auto it = pending_->waiting.find(reply->id);
          if (it != pending_->waiting.end()) {
            // The promise is moved out and its entry erased, so a second reply with the same id
            // finds nothing and the value is set outside the lock.
            waiting.emplace(std::move(it->second));
            pending_->waiting.erase(it);
          }
        }
        if (waiting) {
          Outcome o;
          // An empty error string still counts as a failure, since only its presence is tested.
          if (reply->error) o = Outcome{false, nullptr, *reply->error};
          else o = Outcome{true, std::move(reply->result), {}};
          waiting->set_value(std::move(o));
        }
      }
    }
    // async_read appends to the buffer, so without this the next message would be joined to the
    // old one.
    in_.consume(in_.size());
    read();
  }

  // The queue has finished or a send failed: the reader is cancelled and the
  // connection dropped without a close frame; waiting calls lose their answer.
  void finish() {
    if (done_) return;
    done_ = true;
    reader_cancelled_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
    // Destroying the unanswered promises wakes their callers with a broken-promise error instead
    // of leaving them to time out.
    pending_.reset();
    queue_->close_receiver();
  }

  SharedPtr<IdeConnector> connector_;
  uint16_t port_;
  uint64_t generation_;
  std::shared_ptr<RequestQueue> queue_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  beast::flat_buffer in_;
  std::string out_;
  std::shared_ptr<PendingReplies> pending_;
  // These flags are read and changed only in handlers on the network thread and therefore need no
  // lock.
  bool open_ = false;
  bool writing_ = false;
  bool done_ = false;
  bool reader_cancelled_ = false;
};

}  // namespace

// Returns without waiting for the connection; the posted handlers hold shared pointers that keep
// the object alive after this temporary one is gone.
void ide_connection_task(SharedPtr<IdeConnector> connector, uint16_t port, uint64_t generation,
                         std::shared_ptr<RequestQueue> queue) {
  std::make_shared<Connection>(std::move(connector), port, generation, std::move(queue))->start();
}

}  // namespace tw::ide
