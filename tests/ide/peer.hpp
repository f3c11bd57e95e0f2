/*
 * Runs one thread that accepts connections and one more per connection, which sleeps, declines or
 * upgrades, and then reads frames and runs the script on that same thread. While the script works,
 * no further frame of that connection is read. One mutex guards the logs and the list of open
 * descriptors; the delay and the decline status are plain fields, to be set before a client
 * connects. The destructor stops accepting first, then wakes the sessions and joins them.
 */
#pragma once
// A scripted editor extension: a Boost.Beast WebSocket server on a free
// loopback port. It logs every text frame it receives and hands each to a
// script that may answer (at once, late, out of order or never), send other
// frames or close; it can also turn the upgrade down or delay it.
#include <sys/socket.h>

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace twtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

class Peer {
 public:
  class Session {
   public:
    explicit Session(websocket::stream<tcp::socket&>& ws) : ws_(ws) {}
    void text(const std::string& s) {
      // The stream keeps this mode for later writes, so each sender sets it anew.
      ws_.text(true);
      ws_.write(net::buffer(s));
    }
    void binary(const std::string& s) {
      ws_.binary(true);
      ws_.write(net::buffer(s));
    }
    void reply(const tw::json& frame, const tw::json& result) {
      text(tw::json{{"id", frame["id"]}, {"result", result}}.dump());
    }
    void close() { ws_.close(websocket::close_code::normal); }

   private:
    websocket::stream<tcp::socket&>& ws_;
  };
  using Script = std::function<void(Session&, const tw::json& frame)>;

  // Answers every request with {"id", "result": {"echo": command}}.
  static void echo(Session& s, const tw::json& f) { s.reply(f, tw::json{{"echo", f["command"]}}); }

  // The thread starts in the body, not in the initializer list, since accept_loop uses the mutex
  // and lists declared after the thread.
  explicit Peer(Script script = echo) : script_(std::move(script)), acceptor_(ioc_, {net::ip::address_v4::loopback(), 0}) {
    port = acceptor_.local_endpoint().port();
    acceptor_native_ = acceptor_.native_handle();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Shutting down the listening socket wakes the blocked accept; closing waits until the thread is
  // joined. From then on no session can be added, so sessions_ is walked without the lock.
  ~Peer() {
    ::shutdown(acceptor_native_, SHUT_RDWR);
    accept_thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
    {
      // Released before the joins, because an ending session takes this mutex to remove its
      // descriptor.
      std::lock_guard l(m_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }

  uint16_t port = 0;
  std::chrono::milliseconds handshake_delay{0};
  int decline_status = 0;  // answer the upgrade with this HTTP status

  std::vector<std::string> frames() {
    std::lock_guard l(m_);
    return frames_;
  }
  // How each session ended: "close frame" or the read error's text.
  std::vector<std::string> ends() {
    std::lock_guard l(m_);
    return ends_;
  }
  bool wait_for_ends(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return ends_.size() >= n; });
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket s(ioc_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec) return;
      std::lock_guard l(m_);
      open_fds_.push_back(s.native_handle());
      sessions_.emplace_back([this, s = std::move(s)]() mutable { session(std::move(s)); });
    }
  }

  void session(tcp::socket s) {
    int fd = s.native_handle();
    serve(s);
    // The descriptor leaves the list while s is still open, so the destructor cannot shut down a
    // number that has since been reused.
    std::lock_guard l(m_);
    std::erase(open_fds_, fd);
  }

  void serve(tcp::socket& s) {
    beast::error_code ec;
    std::this_thread::sleep_for(handshake_delay);
    // A declined upgrade reads the request, answers it as HTTP/1.1 (the 11) and leaves no entry in
    // ends_.
    if (decline_status) {
      beast::flat_buffer b;
      beast::http::request<beast::http::string_body> req;
      beast::http::read(s, b, req, ec);
      beast::http::response<beast::http::string_body> res{static_cast<beast::http::status>(decline_status), 11};
      res.prepare_payload();
      beast::http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    websocket::stream<tcp::socket&> ws(s);
    ws.accept(ec);
    if (ec) return;
    Session session(ws);
    for (;;) {
      // A new buffer per message, as read appends to what the buffer holds.
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) {
        std::lock_guard l(m_);
        ends_.push_back(ec == websocket::error::closed ? "close frame" : ec.message());
        cv_.notify_all();
        return;
      }
      if (!ws.got_text()) continue;
      auto text = beast::buffers_to_string(b.data());
      {
        std::lock_guard l(m_);
        frames_.push_back(text);
      }
      try {
        // Unparsable text and failed writes both throw into the handler below, which ends the
        // session.
        script_(session, tw::json::parse(text));
      } catch (const std::exception&) {
        std::lock_guard l(m_);
        ends_.push_back("script failed");
        cv_.notify_all();
        return;
      }
    }
  }

  Script script_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int acceptor_native_ = -1;
  std::thread accept_thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_fds_;
  std::vector<std::string> frames_;
  std::vector<std::string> ends_;
};

}  // namespace twtest
