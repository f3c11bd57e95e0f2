// The clipboard watcher: the classification, and whole runs of hostcall with
// the real xclip on a private X display or a fake one on a temp PATH.
#include <gtest/gtest.h>

#include "../fixtures/desktop.hpp"
#include "clipboard/clipboard_watcher.hpp"

using namespace twtest;
using tw::json;

// Checks how a text is sorted into a content type with its suggestion, then runs hostcall as a
// process of its own to observe the watcher's loop. hostcall takes pairs of command and JSON
// arguments and prints an OK line per successful call; log lines go to stderr. With --events it
// also prints what was emitted, and --wait keeps it alive for that many milliseconds so the loop
// gets to read. The loop reads through xclip about every two seconds, so the wait decides how many
// reads fit.
TEST(Clipboard, Classification) {
  struct Case {
    std::string text;
    std::string type;  // empty: not recognised
  };
  // The slash counts too: 1 + 498 = 499 bytes still pass as a path, 500 do not.
  std::string path499 = "/" + std::string(498, 'a');
  std::string path500 = "/" + std::string(499, 'a');
  // Several cases pin which rule wins. "/var/log: error" stays a Path despite the word, while a
  // line break rules out Path and lets Error match. Error words match inside other words and in
  // capitals, but the URL scheme must be lower case.
  std::vector<Case> cases = {
      {"https://example.org/x", "Url"},
      {"http://", "Url"},
      {"HTTPS://example.org", ""},
      {"ftp://example.org/x", ""},
      {"/home/jorin/a b.txt", "Path"},
      {path499, "Path"},
      {path500, ""},
      {"/home/x\nzweite Zeile", ""},
      {"/var/log: error", "Path"},
      {"/var/log\nfatal error", "Error"},
      {"Error: kaputt", "Error"},
      {"terror", "Error"},
      {"thread 'main' panicked", "Error"},
      {"PANIC at the disco", "Error"},
      {"stack trace folgt", "Error"},
      {"let x = fn y", "Code"},
      {"eins\nzwei\ndrei\n{", "Code"},
      {"eins\r\nzwei\r\n{", ""},
      {"eins\nzwei\n{drei", ""},
      {"{\"a\": 1}", "Code"},
      {"a => b", ""},
      {"hallo welt", ""},
  };
  for (auto& k : cases) {
    auto got = tw::clipboard::classify(k.text);
    EXPECT_EQ(got ? got->content_type : "", k.type) << k.text;
  }
  EXPECT_EQ(tw::clipboard::classify("https://x")->suggestion, "URL zusammenfassen?");
  EXPECT_EQ(tw::clipboard::classify("/x")->suggestion, "Datei analysieren?");
  EXPECT_EQ(tw::clipboard::classify("error")->suggestion, "Fehler analysieren?");
  EXPECT_EQ(tw::clipboard::classify("{}")->suggestion, "Code erklären?");
}

TEST(Clipboard, SwitchingOnAndOff) {
  auto r = hostcall({"clipboard_watch_status", "{}", "clipboard_watch_start", "{}", "clipboard_watch_start", "{}",
                     "clipboard_watch_status", "{}", "clipboard_watch_stop", "{}", "clipboard_watch_status", "{}"},
                    {{"DISPLAY", ":9999"}});
  // The second start succeeds without effect, which is why the log below holds a single start
  // line.
  EXPECT_EQ(r.out, "OK false\nOK null\nOK null\nOK true\nOK null\nOK false\n");
  EXPECT_EQ(lines_starting(r.err, "📋 Clipboard-Watch gestartet").size(), 1u) << r.err;
  EXPECT_EQ(lines_starting(r.err, "📋 Clipboard-Watch gestoppt").size(), 1u);
}

namespace {
// Puts a text on the display's CLIPBOARD selection (xclip stays to serve it).
void copy(const XDisplay& x, const std::string& text) {
  tw::process::Options o;
  o.stdin_data = text;
  o.env_set = {{"DISPLAY", x.name()}};
  o.timeout = 10s;
  // xclip goes on running in the background to serve the selection. Without the redirection it
  // would keep the inherited output pipes open, and run could wait for their end until the
  // timeout.
  auto r = tw::process::run({"sh", "-c", "xclip -selection clipboard -i >/dev/null 2>&1"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}
}  // namespace

TEST(Clipboard, NewTextsAreAnnouncedOnce) {
  XDisplay x;
  // The surrounding blanks and line break are there to be trimmed; the event below carries the
  // bare address.
  copy(x, "  https://example.org/x\n");
  // 4.6 s covers the reads at 2 s and 4 s. Both find the same text, so one event shows that
  // repeats are skipped.
  auto r = hostcall({"--events", "--wait", "4600", "clipboard_watch_start", "{}"}, {{"DISPLAY", x.name()}});
  auto events = lines_starting(r.out, "EVENT ");
  ASSERT_EQ(events.size(), 1u) << r.out << r.err;
  EXPECT_EQ(events[0],
            "EVENT clipboard-changed "
            "{\"content\":\"https://example.org/x\",\"content_type\":\"Url\",\"suggestion\":\"URL zusammenfassen?\"}");

  // Unrecognised texts and texts over 10,000 bytes are not announced.
  copy(x, std::string(10001, 'x'));
  // One read at 2 s is enough here, and a new process remembers nothing of the earlier text.
  r = hostcall({"--events", "--wait", "2600", "clipboard_watch_start", "{}"}, {{"DISPLAY", x.name()}});
  EXPECT_TRUE(lines_starting(r.out, "EVENT ").empty()) << r.out;
}

TEST(Clipboard, StopAndStartLeaveOneLoop) {
  FakeBin fake;
  fake.add("xclip");
  // The fake's folder comes first so that its xclip hides an installed one.
  auto path = fake.bin.string() + ":/usr/bin:/bin";
  auto r = hostcall({"--events", "--wait", "5000", "clipboard_watch_start", "{}", "clipboard_watch_stop", "{}",
                     "clipboard_watch_start", "{}"},
                    {{"PATH", path}, {"FAKE_XCLIP_STDOUT", "/etc/hosts"}});
  auto runs = fake.runs("xclip");
  // Periods at 2 s and 4 s; two loops would read twice as often.
  EXPECT_GE(runs.size(), 1u);
  EXPECT_LE(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-selection", "clipboard", "-o"}));
  // Only the stopped loop logs its end; the restarted one is still running when the wait is over.
  EXPECT_EQ(lines_starting(r.err, "📋 Clipboard-Watch beendet").size(), 1u) << r.err;
  EXPECT_EQ(lines_starting(r.out, "EVENT clipboard-changed").size(), 1u) << r.out;
}

TEST(Clipboard, AHungReadIsEndedAndTheNextPeriodReads) {
  FakeBin fake;
  fake.add("xclip");
  auto path = fake.bin.string() + ":/usr/bin:/bin";
  auto t0 = std::chrono::steady_clock::now();
  // The first xclip call hangs and later ones answer with the path.
  auto r = hostcall({"--events", "--wait", "7000", "clipboard_watch_start", "{}"},
                    {{"PATH", path}, {"FAKE_XCLIP_HANG_ONCE", "1"}, {"FAKE_XCLIP_STDOUT", "/tmp/datei.txt"}});
  // A generous bound: the run must not stay stuck behind the hung child.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // Undisturbed, 7 s would fit reads at 2, 4 and 6 s; the hung one uses up part of that time,
  // leaving room for one more.
  EXPECT_EQ(fake.runs("xclip").size(), 2u);
  auto events = lines_starting(r.out, "EVENT ");
  ASSERT_EQ(events.size(), 1u) << r.out << r.err;
  EXPECT_NE(events[0].find("\"content\":\"/tmp/datei.txt\",\"content_type\":\"Path\""), std::string::npos);
}
