// The IDE connector against a scripted Beast peer on loopback: frames,
// replies by id, errors, time-outs, closing, reconnecting.
#include <gtest/gtest.h>

#include <future>

#include "../fixtures/desktop.hpp"
#include "ide/connection.hpp"
#include "peer.hpp"

using namespace twtest;
using tw::json;

namespace {

// A refused or slow connection still answers ok here; the returned status then says connected
// false.
json connect(Commands& c, uint16_t port) { return c.ok("ide_connect", {{"port", port}}); }

tw::Reply call(Commands& c, const std::string& command, json args = json::object()) {
  return c.call("ide_call", {{"command", command}, {"args", std::move(args)}});
}

std::string error_of(const tw::Reply& r) {
  EXPECT_FALSE(r.ok) << r.value.dump();
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

// A port where nothing listens.
uint16_t closed_port() {
  // Port 0 lets the system pick a free port. It is read while the acceptor is open, and the
  // acceptor closes on return, so a later connect to that port is refused.
  net::io_context ioc;
  tcp::acceptor a(ioc, {net::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

}  // namespace

TEST(IdeReplies, WhatCountsAsAReply) {
  struct Case {
    std::string text;
    bool reply;
    json result = nullptr;
    // Absent and empty differ: an error of "" must come back as an error holding an empty string,
    // while a missing or null one yields none.
    std::optional<std::string> error = std::nullopt;
  };
  // Besides the object form, an array is read by position as id, result, error and needs all
  // three: ["a", 2, null] gives result 2, ["a", 2] is no reply. A repeated id key, text after the
  // value or an id that is not a string rules a frame out.
  std::vector<Case> cases = {
      {R"({"id":"a"})", true},
      {R"({"id":"a","result":{"x":[1,2]},"error":null})", true, json{{"x", {1, 2}}}},
      {R"({"id":"a","result":5,"error":"kaputt"})", true, 5, "kaputt"},
      {R"({"id":"a","error":""})", true, nullptr, ""},
      {R"({"id":"a","result":1,"extra":{"id":"b"}})", true, 1},
      {R"( ["a", 2, null] )", true, 2},
      {R"(["a", 2])", false},
      {R"({"id":7,"result":1})", false},
      {R"({"id":"a","error":3})", false},
      {R"({"result":1})", false},
      {R"({"id":"a","id":"b"})", false},
      {R"({"id":"a","result":1} x)", false},
      {"kein json", false},
      {R"("a")", false},
      {std::string(5000, '[') + std::string(5000, ']'), false},
  };
  for (auto& k : cases) {
    auto r = tw::ide::parse_bridge_response(k.text);
    ASSERT_EQ(r.has_value(), k.reply) << k.text.substr(0, 60);
    if (!r) continue;
    EXPECT_EQ(r->id, "a");
    EXPECT_EQ(r->result, k.result) << k.text;
    EXPECT_EQ(r->error, k.error) << k.text;
  }
  // The request frame: three keys in order, no blanks.
  EXPECT_EQ(tw::ide::request_frame("i", "ping", json::object()), R"({"id":"i","command":"ping","args":{}})");
}

TEST(Ide, CallsAndReplies) {
  // Declared before the peer because the script holds both by reference: the peer's destructor
  // joins the session threads, so they must still exist then.
  std::mutex m;
  std::optional<json> held;
  Peer peer([&](Peer::Session& s, const json& f) {
    auto cmd = f["command"].get<std::string>();
    if (cmd == "fail") return s.text(json{{"id", f["id"]}, {"result", 1}, {"error", ""}}.dump());
    if (cmd == "nothing") return s.text(json{{"id", f["id"]}}.dump());
    if (cmd == "first") {  // answered only after "second"
      std::lock_guard l(m);
      held = f;
      return;
    }
    if (cmd == "second") {
      s.reply(f, "zwei");
      std::lock_guard l(m);
      // held is filled by now: the test sends "second" after the peer has logged "first", and one
      // session runs its script frame by frame.
      s.reply(*held, "eins");
      return;
    }
    Peer::echo(s, f);
  });
  Commands c;
  EXPECT_EQ(c.ok("ide_status"), (json{{"connected", false}, {"port", 7890}, {"last_error", nullptr}}));
  EXPECT_EQ(connect(c, peer.port), (json{{"connected", true}, {"port", peer.port}, {"last_error", nullptr}}));

  auto ping = call(c, "ping");
  ASSERT_TRUE(ping.ok) << ping.value;
  EXPECT_EQ(ping.value, (json{{"echo", "ping"}}));
  auto frames = peer.frames();
  ASSERT_EQ(frames.size(), 1u);
  auto sent = json::parse(frames[0]);
  auto id = sent["id"].get<std::string>();
  EXPECT_EQ(frames[0], R"({"id":")" + id + R"(","command":"ping","args":{}})");
  // The id has the text form of a random UUID: 8+4+4+4+12 digits and four dashes make 36
  // characters, and index 14, the first digit of the third group, holds the version.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  auto args = call(c, "getStatus", json{{"deep", {{"a", {1, "x"}}}}});
  EXPECT_EQ(json::parse(peer.frames()[1])["args"], (json{{"deep", {{"a", {1, "x"}}}}}));
  EXPECT_EQ(error_of(call(c, "fail")), "");
  auto nothing = call(c, "nothing");
  EXPECT_TRUE(nothing.ok);
  EXPECT_EQ(nothing.value, nullptr);

  // Two calls in flight, answered in reverse order.
  auto first = std::async(std::launch::async, [&] { return call(c, "first"); });
  // ping, getStatus, fail and nothing are frames one to four, so the fifth is "first". Waiting for
  // it, up to 200 times 5 ms, fixes the order in which the two requests reach the peer.
  for (int i = 0; i < 200 && peer.frames().size() < 5; ++i) std::this_thread::sleep_for(5ms);
  auto second = call(c, "second");
  EXPECT_EQ(second.value, "zwei");
  EXPECT_EQ(first.get().value, "eins");
  EXPECT_EQ(c.ok("ide_status")["connected"], true);

  EXPECT_EQ(c.ok("ide_disconnect"), nullptr);
  EXPECT_EQ(error_of(call(c, "ping")), "IDE nicht verbunden. Zuerst ide_connect aufrufen.");
  // Let go without a close frame.
  ASSERT_TRUE(peer.wait_for_ends(1, 5s));
  EXPECT_NE(peer.ends()[0], "close frame");
  EXPECT_EQ(c.ok("ide_status"), (json{{"connected", false}, {"port", peer.port}, {"last_error", nullptr}}));
}

TEST(Ide, FailuresToConnect) {
  Commands c;
  auto port = closed_port();
  // ide_connect does not reject here; the failure shows in the returned status, and a call made
  // afterwards gets a different text from the one after ide_disconnect.
  auto s = connect(c, port);
  EXPECT_EQ(s["connected"], false);
  EXPECT_EQ(s["last_error"], "IO error: Connection refused");
  EXPECT_EQ(error_of(call(c, "ping")), "Kanal geschlossen");
  c.ok("ide_disconnect");
  EXPECT_EQ(c.ok("ide_status"), s);  // port and last_error stay

  Peer declining;
  // Set before connecting: the session thread reads this field once the connection is accepted.
  declining.decline_status = 403;
  s = connect(c, declining.port);
  EXPECT_EQ(s["last_error"], "HTTP error: 403 Forbidden");

  // A success clears the old failure.
  Peer good;
  EXPECT_EQ(connect(c, good.port), (json{{"connected", true}, {"port", good.port}, {"last_error", nullptr}}));
  EXPECT_NE(c.err("ide_connect", {{"port", 70000}}).find("port"), std::string::npos);
}

TEST(Ide, ASlowHandshakeAndAReplacedConnection) {
  Peer slow;
  slow.handshake_delay = 1000ms;
  Commands c;
  // The answer comes before the handshake; a call waits for it.
  EXPECT_EQ(connect(c, slow.port)["connected"], false);
  auto r = call(c, "ping");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (json{{"echo", "ping"}}));

  // A replaced connection whose handshake fails later leaves the current status.
  Peer slow_decline;
  slow_decline.handshake_delay = 800ms;
  slow_decline.decline_status = 500;
  Peer good;
  connect(c, slow_decline.port);
  EXPECT_EQ(connect(c, good.port)["connected"], true);
  // The decline goes out 800 ms after the accept, so 1200 ms leaves time for the old connection's
  // failure to arrive and, if it were still heeded, overwrite the status.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(c.ok("ide_status"), (json{{"connected", true}, {"port", good.port}, {"last_error", nullptr}}));
  // The first connection was let go once no call held it.
  ASSERT_TRUE(slow.wait_for_ends(1, 5s));
}

TEST(Ide, CloseFrameAndWaitingCalls) {
  Peer peer([](Peer::Session& s, const json& f) {
    auto cmd = f["command"].get<std::string>();
    if (cmd == "late") {
      std::this_thread::sleep_for(800ms);
      return s.reply(f, "spät");
    }
    if (cmd == "bye") return s.close();
    Peer::echo(s, f);
  });
  Commands c;
  connect(c, peer.port);
  // A disconnect while a call waits: the call still gets its answer.
  auto late = std::async(std::launch::async, [&] { return call(c, "late"); });
  // The disconnect has to fall while the call waits, so the request must have reached the peer
  // first; the script then leaves about 800 ms.
  for (int i = 0; i < 200 && peer.frames().empty(); ++i) std::this_thread::sleep_for(5ms);
  c.ok("ide_disconnect");
  EXPECT_EQ(late.get().value, "spät");
  ASSERT_TRUE(peer.wait_for_ends(1, 5s));

  connect(c, peer.port);
  auto bye = std::async(std::launch::async, [&] { return call(c, "bye"); });
  json status;
  // Polls for about 2 s, well within the call's limit of 10 s, so the status must change because
  // of the close frame and not because the call gave up.
  for (int i = 0; i < 200; ++i) {
    status = c.ok("ide_status");
    if (status["connected"] == false) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, (json{{"connected", false}, {"port", peer.port}, {"last_error", nullptr}}));
  // The waiting call is not answered; the closed connection takes no more.
  EXPECT_EQ(error_of(bye.get()), "IDE-Timeout (10s)");
}

TEST(Ide, FramesThatAreNoAnswerEndInATimeOut) {
  Peer peer([](Peer::Session& s, const json& f) {
    if (f["command"] == "ping") return Peer::echo(s, f);
    // Each frame misses in one respect: right id but binary, not JSON, id not a string, id
    // unknown, right id but an error that is not a string. None may settle the waiting call.
    s.binary(json{{"id", f["id"]}, {"result", "binär"}}.dump());
    s.text("kein json");
    s.text(json{{"id", 5}, {"result", 1}}.dump());
    s.text(json{{"id", "unbekannt"}, {"result", 1}}.dump());
    s.text(json{{"id", f["id"]}, {"error", 3}}.dump());
    std::this_thread::sleep_for(10500ms);
    s.reply(f, "zu spät");
  });
  Commands c;
  connect(c, peer.port);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call(c, "silence")), "IDE-Timeout (10s)");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 12s);
  // The connection stays; the late answer changes nothing.
  EXPECT_EQ(c.ok("ide_status")["connected"], true);
  // The peer reads this frame only after the script has sent the late reply at about 10.5 s, so
  // the ping's answer comes behind it on the same connection and shows that the stale id was
  // passed over.
  auto r = call(c, "ping");
  EXPECT_EQ(r.value, (json{{"echo", "ping"}}));
}

TEST(Ide, ThroughHostcall) {
  Peer peer;
  // Arguments come in pairs of command and JSON text, and ide_call relies on the connection that
  // the pair before it opened. The output is compared as text, which pins the key order too.
  auto r = hostcall({"ide_status", "{}", "ide_connect", json{{"port", peer.port}}.dump(), "ide_call",
                     R"({"command":"ping","args":{}})"});
  EXPECT_EQ(r.out, "OK {\"connected\":false,\"port\":7890,\"last_error\":null}\nOK {\"connected\":true,\"port\":" +
                       std::to_string(peer.port) + ",\"last_error\":null}\nOK {\"echo\":\"ping\"}\n")
      << r.err;
}
