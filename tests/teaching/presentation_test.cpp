// The presentation window's commands: slide arguments and payloads, the hand-
// over to a page that is not listening yet, and whole hostcall runs.
#include <gtest/gtest.h>

#include "../fixtures/desktop.hpp"
#include "teaching/presentation.hpp"

using namespace twtest;
using tw::json;

namespace {

// Writes each event as its name, followed by the title when the payload is an object, so a whole
// run can be compared as a list of strings: "presentation-slide eins", but plain
// "presentation-clear".
std::vector<std::string> names(const std::vector<tw::HeadlessApp::Event>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e.name + (e.payload.is_object() ? " " + e.payload.value("title", "") : ""));
  return out;
}

// The complete arguments of a send command: the slide sits one level down, under the key "slide".
json slide(const std::string& title) { return {{"slide", {{"type", "text"}, {"title", title}}}}; }

int count_ops(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

}  // namespace

TEST(Presentation, SlideArgumentAndPayload) {
  struct Case {
    json slide;
    std::string payload;  // empty: the error below
    std::string error;
  };
  // Payloads are compared as text, so the order of the keys counts as well: the second case hands
  // its fields over in a different order and still expects type first and after last. Empty or
  // null content, a null language and the unknown key x are left out, whereas an empty `before` is
  // kept, as the quiz case shows.
  std::vector<Case> cases = {
      {{{"type", "code"}, {"content", ""}, {"language", nullptr}, {"title", "T"}, {"x", 1}},
       R"({"type":"code","title":"T"})", ""},
      {{{"after", "a\nx"}, {"before", "a\nb"}, {"file_path", "/p/f.rs"}, {"title", "f.rs"}, {"language", "rust"},
        {"content", "c"}, {"type", "file-edit"}},
       R"({"type":"file-edit","content":"c","language":"rust","title":"f.rs","file_path":"/p/f.rs","before":"a\nb","after":"a\nx"})",
       ""},
      {{{"type", "quiz"}, {"content", nullptr}, {"before", ""}}, R"({"type":"quiz","before":""})", ""},
      {{{"content", "x"}}, "",
       "invalid args `slide` for command `presentation_send_slide_if_open`: missing field `type`"},
      {{{"type", "text"}, {"title", 5}},
       "",
       "invalid args `slide` for command `presentation_send_slide_if_open`: invalid type: integer `5`, expected a "
       "string"},
      {"text", "", "invalid args `slide` for command `presentation_send_slide_if_open`: invalid type: string "
                   "\"text\", expected struct Slide"},
  };
  Commands c;
  // With the window open and its page ready, a slide goes out during the call itself, which lets
  // the loop count events directly before and after it.
  c.ok("presentation_open");
  c.ok("presentation_ready");
  for (auto& k : cases) {
    size_t before = c.app->events().size();
    auto r = c.call("presentation_send_slide_if_open", {{"slide", k.slide}});
    auto events = c.app->events();
    // An empty payload marks a refused slide: the reply carries the error text and no event may
    // have been sent.
    if (k.payload.empty()) {
      EXPECT_FALSE(r.ok) << k.slide.dump();
      EXPECT_EQ(r.value, k.error);
      EXPECT_EQ(events.size(), before);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, nullptr);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, "presentation-slide");
    EXPECT_EQ(events.back().payload.dump(), k.payload);
  }
}

TEST(Presentation, ANewWindowGetsItsEventsOnlyOnceThePageIsReady) {
  Commands c;
  c.ok("presentation_open");
  c.ok("presentation_clear");
  c.ok("presentation_send_slide", slide("eins"));
  c.ok("presentation_send_slide_if_open", slide("zwei"));
  c.ok("presentation_clear");
  c.ok("presentation_send_slide", slide("drei"));
  EXPECT_TRUE(c.app->events().empty());
  c.ok("presentation_ready");
  // The queue keeps every command in its order. The second clear does not remove the slides queued
  // before it; it is sent between "zwei" and "drei" like any other event.
  std::vector<std::string> want = {"presentation-clear", "presentation-slide eins", "presentation-slide zwei",
                                   "presentation-clear", "presentation-slide drei"};
  EXPECT_EQ(names(c.app->events()), want);
  // Ready stays ready: later events go out at once, a second ready sends nothing again.
  c.ok("presentation_send_slide_if_open", slide("vier"));
  c.ok("presentation_ready");
  want.push_back("presentation-slide vier");
  EXPECT_EQ(names(c.app->events()), want);
  // Opening the open window raises it and keeps its page ready.
  c.ok("presentation_open");
  c.ok("presentation_send_slide", slide("fünf"));
  want.push_back("presentation-slide fünf");
  EXPECT_EQ(names(c.app->events()), want);
  auto ops = c.app->window_ops();
  // Two calls of presentation_open leave one "open:" entry, because the second finds the window
  // there and only shows and focuses it.
  EXPECT_EQ(count_ops(ops, "open:presentation"), 1);
  EXPECT_EQ(count_ops(ops, "show:presentation"), 1);
  EXPECT_EQ(count_ops(ops, "focus:presentation"), 1);
}

TEST(Presentation, WithoutAWindowOnlySendSlideBuildsOne) {
  Commands c;
  // All three commands succeed without a window and leave nothing behind: "weg" is still missing
  // when the window built further down becomes ready.
  c.ok("presentation_clear");
  c.ok("presentation_send_slide_if_open", slide("weg"));
  c.ok("presentation_close");
  EXPECT_TRUE(c.app->events().empty());
  EXPECT_EQ(count_ops(c.app->window_ops(), "open:presentation"), 0);

  // The first slide of a plan builds the window and answers at once.
  auto t0 = std::chrono::steady_clock::now();
  c.ok("presentation_send_slide", slide("eins"));
  // The limit shows that the command queues the slide and returns, without waiting for the page to
  // report ready or for the cap to pass.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_TRUE(c.app->window_exists("presentation"));
  EXPECT_EQ(count_ops(c.app->window_ops(), "open:presentation"), 1);
  EXPECT_TRUE(c.app->events().empty());
  c.ok("presentation_ready");
  EXPECT_EQ(names(c.app->events()), std::vector<std::string>{"presentation-slide eins"});
}

TEST(Presentation, AClosedWindowDropsWhatWaitedAndTheNextOneStartsNotReady) {
  Commands c;
  c.ok("presentation_open");
  c.ok("presentation_send_slide", slide("alt"));
  c.ok("presentation_close");
  EXPECT_FALSE(c.app->window_exists("presentation"));
  c.ok("presentation_ready");  // a late word from the old page
  EXPECT_TRUE(c.app->events().empty());

  c.ok("presentation_open");
  c.ok("presentation_send_slide", slide("neu"));
  // Still empty, so the ready that arrived while no window existed was not carried over to this
  // one. The slide waits for the new page's own ready.
  EXPECT_TRUE(c.app->events().empty());
  c.ok("presentation_ready");
  // "alt" is missing here: closing the first window discarded its queue.
  EXPECT_EQ(names(c.app->events()), std::vector<std::string>{"presentation-slide neu"});
}

TEST(Presentation, WithoutReadyTheQueueGoesOutAtTheCap) {
  Commands c;
  // The handshake belongs to this app and is the one its commands use, so the shorter cap applies
  // to the window opened next. The test then takes a fraction of a second, not about ten seconds.
  tw::teaching::presentation_handshake(*c.app)->cap = 150ms;
  c.ok("presentation_open");
  c.ok("presentation_send_slide", slide("eins"));
  c.ok("presentation_clear");
  EXPECT_TRUE(c.app->events().empty());
  // Polls every 20 ms for up to about two seconds and stops once both events are out, so a slow
  // machine does not fail the test and a fast one does not wait.
  for (int i = 0; i < 100 && c.app->events().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(names(c.app->events()), (std::vector<std::string>{"presentation-slide eins", "presentation-clear"}));
  // Once the cap has passed, the window is treated as ready: this slide goes out during the call,
  // as the third event.
  c.ok("presentation_send_slide_if_open", slide("zwei"));
  EXPECT_EQ(c.app->events().size(), 3u);

  // A window closed before its cap: nothing goes out for it later.
  c.ok("presentation_close");
  c.ok("presentation_open");
  c.ok("presentation_send_slide", slide("drei"));
  c.ok("presentation_close");
  // 400 ms is well past the 150 ms cap of the closed window. A count that is still 3 means "drei"
  // was dropped with it.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(c.app->events().size(), 3u);
}

TEST(Presentation, HostcallRuns) {
  // `args` alternates command names and their JSON arguments, and `out` is the whole expected
  // standard output: an OK or ERR line per command, with EVENT lines where events are sent. In the
  // first case the EVENT line stands before the last OK, because presentation_ready empties the
  // queue before it answers.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  std::string code = R"({"slide":{"type":"code","content":"","language":null,"title":"T","x":1}})";
  std::vector<Case> cases = {
      {{"presentation_open", "{}", "presentation_send_slide", code, "presentation_ready", "{}"},
       "OK null\nOK null\nEVENT presentation-slide {\"type\":\"code\",\"title\":\"T\"}\nOK null\n"},
      {{"presentation_clear", "{}", "presentation_send_slide_if_open", code}, "OK null\nOK null\n"},
      {{"presentation_send_slide", R"({"slide":{"content":"x"}})"},
       "ERR invalid args `slide` for command `presentation_send_slide`: missing field `type`\n"},
  };
  for (auto& k : cases) {
    auto args = k.args;
    // The option goes in front of the command and argument pairs.
    args.insert(args.begin(), "--events");
    auto r = hostcall(args);
    EXPECT_EQ(r.out, k.out) << r.err;
  }
}

TEST(Presentation, HostcallPageThatNeverAnswers) {
  // The real cap: the slide goes out about ten seconds after the window was built.
  auto t0 = std::chrono::steady_clock::now();
  // Waiting 11.5 seconds keeps the process running past the cap of about ten, so the slide can
  // still be printed. The OK line comes first because the command answers as soon as the slide is
  // queued.
  auto r = hostcall({"--events", "--wait", "11500", "presentation_send_slide", R"({"slide":{"type":"text"}})"});
  EXPECT_EQ(r.out, "OK null\nEVENT presentation-slide {\"type\":\"text\"}\n") << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
}
