/*
 * Tests how page events are collected into batches and turned into one script for the page. The
 * script test evaluates the generated text in a real JavaScriptCore context and compares what the
 * page's receiver recorded. The timing test passes made-up clock values to add() and take(), so it
 * needs no sleeping. The thread test has several producers adding while one consumer takes.
 */
#include "shell/event_batch.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <thread>

#include "common/json.hpp"
#include "shell/page_bridge.hpp"

namespace tw::shell {
namespace {

using std::chrono::milliseconds;

// Runs `script` in a fresh JavaScript context with the pages' receiver, whose
// window.__tw_event records each call (and throws for a payload holding
// "boom"); the calls as JSON.
json run_in_page(const std::string& script) {
  JSCContext* js = jsc_context_new();
  g_object_unref(jsc_context_evaluate(js,
                                      "var window = globalThis; var seen = [];"
                                      "window.__tw_event = function (n, p) { seen.push([n, p]);"
                                      " if (p && p.boom) throw new Error('boom'); };",
                                      -1));
  // The batch script calls __tw_events, so the receiver script has to be evaluated before it.
  const std::string receiver = events_receiver_script();
  g_object_unref(jsc_context_evaluate(js, receiver.c_str(), static_cast<gssize>(receiver.size())));
  g_object_unref(jsc_context_evaluate(js, script.c_str(), static_cast<gssize>(script.size())));
  JSCValue* out = jsc_context_evaluate(js, "JSON.stringify(seen)", -1);
  // The string is newly allocated for the caller, hence g_free once it has been parsed.
  char* text = jsc_value_to_string(out);
  json seen = parse_json(text);
  g_free(text);
  g_object_unref(out);
  g_object_unref(js);
  return seen;
}

// The payload is held as serialized JSON text: the number 0 becomes "0".
PageEvent event(const std::string& name, const json& payload) { return {name, payload.dump(), std::nullopt}; }

TEST(EventBatch, OneScriptHandsEveryEventToThePageInOrder) {
  const json payloads = json::array({
      {{"text", "a\"b</script>"}},
      {{"text", "zeile\u2028trenner \u00fc \U0001F600"}},
      {{"boom", true}},  // its listener throws: the later events still arrive
      nullptr,
      {{"nested", {{"list", {1, 2.5, false}}}}},
  });
  std::vector<PageEvent> events;
  for (std::size_t i = 0; i < payloads.size(); ++i) events.push_back(event(i % 2 ? "claude-text" : "tool-start", payloads[i]));
  // The pointers are collected only after `events` is complete, because a push_back that
  // reallocates would leave them dangling.
  std::vector<const PageEvent*> all;
  for (auto& e : events) all.push_back(&e);

  json expected = json::array();
  for (std::size_t i = 0; i < payloads.size(); ++i) expected.push_back(json::array({events[i].name, payloads[i]}));
  EXPECT_EQ(run_in_page(events_script(all)), expected);
  EXPECT_EQ(run_in_page(events_script({all[1]})), json::array({expected[1]}));

  // The shape the engine reads as data: one call with a JSON argument.
  const std::string script = events_script(all);
  EXPECT_EQ(script.rfind("__tw_events(", 0), 0u);
  EXPECT_EQ(script.back(), ')');
  // Cuts off the 12 characters of "__tw_events(" and the closing parenthesis. What remains must
  // parse as one JSON value with two entries per event, here 10 for 5 events.
  EXPECT_EQ(parse_json(std::string_view(script).substr(12, script.size() - 13)).size(), 2 * events.size());
}

TEST(EventBatch, FlushesAtOnceAfterAQuietSpellAndOncePerFrameWhileEventsKeepComing) {
  EventBatch batch(milliseconds(16));
  const auto t0 = EventBatch::Clock::time_point() + milliseconds(1000);
  // add() answers how long to wait before flushing, or nullopt when an earlier add() has already
  // asked for the flush.
  EXPECT_EQ(batch.add(event("e", 0), t0), milliseconds(0));  // nothing came before: at once
  EXPECT_EQ(batch.add(event("e", 1), t0 + milliseconds(1)), std::nullopt);  // the flush is due already
  auto first = batch.take(t0 + milliseconds(2));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].payload + first[1].payload, "01");

  // The take at t0+2 started a 16 ms frame that ends at t0+18, so at t0+5 there are 13 ms left.
  EXPECT_EQ(batch.add(event("e", 2), t0 + milliseconds(5)), milliseconds(13));  // the rest of the frame
  EXPECT_EQ(batch.add(event("e", 3), t0 + milliseconds(9)), std::nullopt);
  EXPECT_EQ(batch.take(t0 + milliseconds(18)).size(), 2u);

  // A flush that finds nothing (before a reply) holds nothing back.
  EXPECT_TRUE(batch.take(t0 + milliseconds(30)).empty());
  // Had the empty take at t0+30 started a frame, 6 ms would be left here. The last take with
  // events was at t0+18, and its frame ended at t0+34.
  EXPECT_EQ(batch.add(event("e", 4), t0 + milliseconds(40)), milliseconds(0));
}

TEST(EventBatch, EventsFromManyThreadsAreAllTakenEachThreadsInItsOrder) {
  EventBatch batch;
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<PageEvent> taken;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) batch.add(event("t" + std::to_string(t), i));
      --running;
    });
  while (running > 0)
    for (auto& e : batch.take()) taken.push_back(std::move(e));
  for (auto& th : threads) th.join();
  // Picks up events added between the loop's last take() and the moment `running` reached zero.
  for (auto& e : batch.take()) taken.push_back(std::move(e));

  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (auto& e : taken) {
    // Names run from "t0" to "t3", so the second character is the thread index; this works for at
    // most ten threads.
    int t = e.name[1] - '0';
    EXPECT_EQ(std::stoi(e.payload), next[t]++) << e.name;
  }
}

}  // namespace
}  // namespace tw::shell
