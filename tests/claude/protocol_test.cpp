// The line format, BridgeMessage reading, line splitting and the pid rules.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "claude/bridge.hpp"
#include "claude/protocol.hpp"

using namespace tw::claude;
using tw::json;

TEST(BridgeLines, CommandsAreCompactSortedAndUtf8) {
  struct Case {
    json object;
    std::string line;
  };
  // The name picks the key for the text: set-model uses "model", both mode commands use "mode",
  // set-context uses "context", and the rest use "message". Empty context and resume id are left
  // out, but an empty text stays, as in "message":"" for stop.
  std::vector<Case> cases = {
      {build_command("set-model", "req-1", "opus"), R"({"command":"set-model","id":"req-1","model":"opus"})"},
      {build_command("message", "req-2", "hi", "", ""), R"({"command":"message","id":"req-2","message":"hi"})"},
      {build_command("message", "req-4", "hi", "ctx", "s-1"),
       R"({"command":"message","context":"ctx","id":"req-4","message":"hi","resumeSessionId":"s-1"})"},
      {build_command("set-mode", "req-3", "handlanger"), R"({"command":"set-mode","id":"req-3","mode":"handlanger"})"},
      {build_command("set-permission-mode", "req-3", "default"),
       R"({"command":"set-permission-mode","id":"req-3","mode":"default"})"},
      {build_command("set-context", "req-5", "c"), R"({"command":"set-context","context":"c","id":"req-5"})"},
      {build_command("stop", "req-6", ""), R"({"command":"stop","id":"req-6","message":""})"},
      // Context only belongs to "message"; an unknown name carries the text as message.
      {build_command("whatever", "req-7", "x", "ctx"), R"({"command":"whatever","id":"req-7","message":"x"})"},
      // Non-ASCII stays UTF-8, control characters and quotes are escaped, nested keys sorted.
      {json{{"z", "Grüße \"\n\t"}, {"a", json{{"y", 1}, {"b", 2}}}}, "{\"a\":{\"b\":2,\"y\":1},\"z\":\"Grüße \\\"\\n\\t\"}"},
  };
  for (auto& c : cases) EXPECT_EQ(compact_sorted(c.object), c.line);
}

TEST(BridgeLines, MessagesAreReadStrictly) {
  struct Case {
    std::string line;
    bool ok;
    std::string expect;  // for ok: type/event/id summary; else part of the error
  };
  // The summary reads type|event|id|body, with "-" for an absent field. A null payload counts as
  // absent, a null type as missing, and an unknown key such as "extra" is ignored. The array form
  // is read by position and needs all six elements. In the case with a trailing x, the object
  // takes 16 columns and a space one more, so the error is at column 18.
  std::vector<Case> cases = {
      {R"({"type":"event","event":"text","payload":{"text":"a"}})", true, "event|text|-|payload"},
      {R"({"type":"response","id":"req-1","result":{"ok":true},"extra":5})", true, "response|-|req-1|result"},
      {R"({"type":"event","event":"ready","payload":null})", true, "event|ready|-|"},
      {R"(  {"type":"event"}  )", true, "event|-|-|"},
      {R"(["event","text",{"text":"b"},null,null,null])", true, "event|text|-|payload"},
      {R"(["event","text",{"text":"b"},null,null])", false, "invalid length 5"},
      {R"({"type":"event","event":"a","event":"b"})", false, "duplicate field `event`"},
      {R"({"event":"text"})", false, "missing field `type`"},
      {R"({"type":null})", false, "missing field `type`"},
      {R"({"type":5})", false, "expected a string"},
      {R"({"type":"event","id":7})", false, "expected a string"},
      {R"({"type":"event"} x)", false, "Syntaxfehler in Zeile 1, Spalte 18"},
      {R"("event")", false, "expected struct BridgeMessage"},
      {"", false, "JSON endet unerwartet"},
      {"not json", false, "Syntaxfehler"},
      {std::string(100000, '[') + std::string(100000, ']'), false, "zu tief verschachtelt"},
  };
  // Deep nesting inside a field, where the outer object itself looks ordinary. The text is valid
  // JSON: 100000 inner objects plus the outer one need the 100001 closing braces, so only the
  // depth can be refused.
  std::string deep_payload = R"({"type":"event","event":"text","payload":)";
  for (int i = 0; i < 100000; ++i) deep_payload += R"({"a":)";
  deep_payload += "1" + std::string(100001, '}');
  cases.push_back({deep_payload, false, "zu tief verschachtelt"});
  for (auto& c : cases) {
    std::string err;
    auto m = parse_bridge_message(c.line, err);
    // The cut to 80 characters keeps the huge nested cases from flooding the failure output.
    ASSERT_EQ(m.has_value(), c.ok) << c.line.substr(0, 80) << " → " << err;
    if (c.ok) {
      std::string got = m->type + "|" + m->event.value_or("-") + "|" + m->id.value_or("-") + "|" +
                        (m->payload ? "payload" : m->result ? "result" : "");
      EXPECT_EQ(got, c.expect) << c.line;
    } else {
      // For refused lines only a part of the error is compared, so the wording around it may
      // change.
      EXPECT_NE(err.find(c.expect), std::string::npos) << c.line.substr(0, 80) << " → " << err;
    }
  }
}

TEST(BridgeLines, LinesSplitAcrossReadsWithCrAndWithoutFinalBreak) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string big(20000, 'x');
  // Covers a CR before the break, an empty line that must be kept, a line far longer than one
  // write, and a last line that ends with the stream instead of a break.
  std::string input = "a\r\n\nb\n" + big + "\nlast";
  // Writes from a second thread, so the reader works on the stream while it is still arriving.
  // Pieces of 777 bytes split the long line over many writes. Closing the write end is what ends
  // the reader's loop; without it next() would wait forever.
  std::thread w([&] {
    for (size_t i = 0; i < input.size(); i += 777) ::write(p[1], input.data() + i, std::min<size_t>(777, input.size() - i));
    ::close(p[1]);
  });
  LineReader r(p[0]);
  std::vector<std::string> lines;
  std::string l;
  while (r.next(l)) lines.push_back(l);
  // The reader saw the end of the stream, so the writer has already closed its side and the join
  // does not block.
  w.join();
  ::close(p[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b", big, "last"}));
}

namespace {
// Every line of `input` as read through a pipe, "!" before an overlong one.
std::vector<std::string> read_all(const std::string& input, size_t max_line) {
  int p[2];
  if (::pipe(p) != 0) return {};
  std::thread w([&] {
    // Moves on by what write() accepted, since it may take less than was asked; a fixed step would
    // lose bytes. The thread is needed because a pipe holds far less than the largest input here,
    // and writing it all before reading would block.
    for (size_t i = 0; i < input.size();) {
      ssize_t n = ::write(p[1], input.data() + i, std::min<size_t>(1 << 20, input.size() - i));
      // Leaving the loop on failure still reaches the close, so the reading side gets its end of
      // stream.
      if (n <= 0) break;
      i += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  LineReader r(p[0], max_line);
  std::vector<std::string> lines;
  // overlong() speaks of the line next() has just returned, so it has to be asked before the
  // following next().
  std::string l;
  while (r.next(l)) lines.push_back(r.overlong() ? "!" + l : l);
  w.join();
  ::close(p[0]);
  return lines;
}
}  // namespace

TEST(BridgeLines, OverlongLinesAreSkippedToTheirEnd) {
  using Lines = std::vector<std::string>;
  std::string big(20000, 'x');
  struct Case {
    std::string input;
    Lines lines;
  };
  // The bound is 10 bytes without the line ending: ten digits pass, also with a CR before the
  // break, and an eleventh character makes the line overlong. An overlong line is cut to its first
  // kOverlongPrefixBytes, so the eleven bytes come back whole and the 20000 do not. The line after
  // it must arrive intact.
  for (auto& c : std::vector<Case>{
           {"0123456789\nnext\n", {"0123456789", "next"}},  // exactly the bound
           {"0123456789\r\n", {"0123456789"}},
           {"0123456789A\nnext\n", {"!0123456789A", "next"}},
           {big + "\n" + big + "\nnext", {"!" + big.substr(0, kOverlongPrefixBytes), "!" + big.substr(0, kOverlongPrefixBytes), "next"}},
           {"a\n" + big, {"a", "!" + big.substr(0, kOverlongPrefixBytes)}},  // overlong last line without "\n"
       })
    EXPECT_EQ(read_all(c.input, 10), c.lines) << c.input.substr(0, 20);

  // The real bound: a line of '[' that never closes, a little over 64 MiB.
  std::string flood(kMaxLineBytes + 4096, '[');
  auto lines = read_all("a\n" + flood + "\n{\"type\":\"event\"}\n", kMaxLineBytes);
  // The short lines on both sides show that the reader finds its place again: only the flood
  // itself is cut, and the message behind it is still delivered.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "!" + std::string(kOverlongPrefixBytes, '['));
  EXPECT_EQ(lines[2], "{\"type\":\"event\"}");
}

TEST(BridgeLines, DisconnectedWriteFailsAndStillAdvancesTheCounter) {
  tw::Shared<ClaudeState> state;
  try {
    // A default state has no connection, so this must throw; FAIL() catches the case where it
    // returns.
    send_bridge_command(state, "set-model", "opus");
    FAIL();
  } catch (const tw::CommandError& e) {
    EXPECT_STREQ(e.what(), "Bridge nicht verbunden");
  }
  // The failed command used up req-1, so an id is not handed out twice even when nothing was sent.
  EXPECT_EQ(state.lock()->next_request_id(), "req-2");
}

TEST(BridgeLines, WriteToAPeerThatNeverReadsGivesUpInTime) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The connection takes ownership of sv[0] through UniqueFd, which closes it; sv[1] stays with
  // the test and is closed by hand.
  BridgeConnection c;
  c.kind = ConnectionKind::Uds;
  c.socket = UniqueFd(sv[0]);
  std::string chunk(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  std::optional<std::string> err;
  // Nobody reads sv[1], so the socket buffer fills and a write has to give up. The loop offers at
  // most 64 MiB and stops at the first error, so the test does not depend on the buffer size of
  // the system.
  for (int i = 0; i < 64 && !err; ++i) err = write_bridge_line(c, chunk);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("Bridge antwortet nicht"), std::string::npos) << *err;
  EXPECT_LT(took, std::chrono::seconds(20));
  ::close(sv[1]);
}

// 2147483648 is one more than a signed 32-bit pid can hold. 4294967295 would turn into -1 when
// narrowed to pid_t, and kill() takes -1 as every process it may signal, so the range has to be
// checked on the wide type.
TEST(DaemonPid, RangeRules) {
  // 0 and 1 name a group or init; values past the largest pid never count.
  for (uint64_t p : {0ull, 1ull, 2147483648ull, 4294967295ull}) EXPECT_FALSE(pid_in_range(p)) << p;
  EXPECT_TRUE(pid_in_range(2));
  EXPECT_TRUE(pid_in_range(static_cast<uint64_t>(::getpid())));
}

TEST(DaemonPid, OnlyNodeRunningTheBridgeOnOurSocketCounts) {
  using namespace std::string_literals;
  // The command line is in the form Linux gives in /proc: arguments separated by NUL bytes. The s
  // suffix keeps those bytes; a plain literal would end at the first one. When adding a case,
  // don't put a digit from 0 to 7 right after \0, as it would become part of the octal escape.
  struct Case {
    std::string cmdline;
    bool bridge;
  };
  // To count, the program must be node, the script must be a file named exactly claude-bridge.js,
  // and --socket must be followed by our path, compared as text: "/tmp/s/" is not "/tmp/s".
  // Options before the script are passed over, but a claude-bridge.js that comes after another
  // script is just an argument to that one.
  for (auto& c : std::vector<Case>{
           {"node\0--max-old-space-size=4096\0/opt/t/scripts/claude-bridge.js\0--socket\0/tmp/s\0"s, true},
           {"/usr/bin/node\0scripts/claude-bridge.js\0--socket\0/tmp/s\0--pid-file\0/tmp/p\0"s, true},
           // A daemon of another socket is not ours, nor one that names none.
           {"node\0/opt/t/scripts/claude-bridge.js\0--socket\0/tmp/other\0"s, false},
           {"node\0/opt/t/scripts/claude-bridge.js\0--socket\0/tmp/s/\0"s, false},
           {"/usr/bin/node\0scripts/claude-bridge.js\0"s, false},
           {"node\0/opt/t/scripts/claude-bridge.js\0--socket\0"s, false},
           {"node\0/x/other.js\0claude-bridge.js\0--socket\0/tmp/s\0"s, false},
           {"sleep\0claude-bridge.js\0--socket\0/tmp/s\0"s, false},
           {"node\0"s, false},
           {""s, false},
           {"node\0/x/claude-bridge.js.bak\0--socket\0/tmp/s\0"s, false}})
    EXPECT_EQ(is_bridge_cmdline(c.cmdline, "/tmp/s"), c.bridge) << c.cmdline;
}

TEST(BridgeEnvironment, TheProgramsOwnSettingsStayBehind) {
  std::vector<std::string> in = {"PATH=/usr/bin", "HOME=/home/u", "LANG=de_DE.UTF-8", "ANTHROPIC_API_KEY=sk-x",
                                 "ANTHROPIC_BASE_URL=http://127.0.0.1:1", "HTTPS_PROXY=http://proxy:3128",
                                 "CLAUDE_MYSQL_PASS=geheim", "CLAUDE_MYSQL_HOST=db", "TALLOWICK_UPDATE_TOKEN=tok",
                                 "TALLOWICK_UPDATE_HOST=h", "XDG_RUNTIME_DIR=/run/user/1", "ODD"};
  // Built like environ: pointers into the strings of the input, closed by a null pointer. The
  // input must not change while they are in use.
  std::vector<char*> env;
  for (auto& e : in) env.push_back(e.data());
  env.push_back(nullptr);
  // Only the CLAUDE_MYSQL_ and TALLOWICK_UPDATE_ entries drop out. The rest keeps its order, and
  // "ODD" passes although it has no equals sign.
  EXPECT_EQ(tw::claude::bridge_environment(env.data()),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LANG=de_DE.UTF-8", "ANTHROPIC_API_KEY=sk-x",
                                      "ANTHROPIC_BASE_URL=http://127.0.0.1:1", "HTTPS_PROXY=http://proxy:3128",
                                      "XDG_RUNTIME_DIR=/run/user/1", "ODD"}));
}

TEST(ScriptSearch, FivePlacesAndTheNotFoundText) {
  auto c = script_candidates("/opt/tw/bin/tallowick", std::filesystem::path("/home/u/w"), true);
  ASSERT_EQ(c.size(), 5u);
  // The first place is beside the folder of the program: /opt/tw/bin/tallowick leads up to /opt/tw
  // and from there to scripts.
  EXPECT_EQ(c[0], "/opt/tw/scripts/claude-bridge.js");
  EXPECT_EQ(c[1], "/opt/tw/bin/scripts/claude-bridge.js");
  EXPECT_EQ(c[2], "/opt/tw/share/tallowick/scripts/claude-bridge.js");
  EXPECT_EQ(c[3].filename(), "claude-bridge.js");
  EXPECT_EQ(c[4], "/home/u/w/scripts/claude-bridge.js");
  // For a program directly under the root, the parent of "/" is "/" again, so the path stays
  // valid.
  EXPECT_EQ(script_candidates("/tallowick", std::nullopt, true)[0], "/scripts/claude-bridge.js");
  // Without a known working directory the fifth place is still there, as a relative path.
  EXPECT_EQ(script_candidates("/opt/t", std::nullopt, true)[4], "scripts/claude-bridge.js");
  // A release build never looks in the folder it was started from.
  EXPECT_EQ(script_candidates("/opt/tw/bin/tallowick", std::filesystem::path("/w"), false).size(), 4u);
  // The paths are listed as quoted strings, with quotes inside a path escaped.
  EXPECT_EQ(script_not_found_text({"/a/x.js", "/b \"q\"/y.js"}),
            R"(claude-bridge.js nicht gefunden. Gesucht in: ["/a/x.js", "/b \"q\"/y.js"])");
  // The working directory is the folder above scripts; a bare file name has none and gives ".".
  EXPECT_EQ(bridge_working_dir("/opt/tw/scripts/claude-bridge.js"), "/opt/tw");
  EXPECT_EQ(bridge_working_dir("claude-bridge.js"), ".");
}
