// The detached chat window: its two commands, the events the pages follow,
// and the application handle's word that a window is gone.
#include <gtest/gtest.h>

#include "../fixtures/desktop.hpp"
#include "chat_window/commands.hpp"

using namespace twtest;
using tw::json;

namespace {

std::vector<std::string> names(const tw::HeadlessApp& app) {
  std::vector<std::string> out;
  for (auto& e : app.events()) {
    EXPECT_EQ(e.payload, nullptr) << e.name;
    out.push_back(e.name);
  }
  return out;
}

int count_ops(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

using V = std::vector<std::string>;

}  // namespace

TEST(ChatWindow, OpenTwiceIsOneWindowAndTwoDetachedEvents) {
  Commands c;
  EXPECT_EQ(c.ok("chat_window_open"), nullptr);
  EXPECT_EQ(c.ok("chat_window_open"), nullptr);
  EXPECT_EQ(names(*c.app), (V{"chat-detached", "chat-detached"}));
  auto ops = c.app->window_ops();
  EXPECT_EQ(count_ops(ops, "open:chat-detached"), 1);
  EXPECT_EQ(count_ops(ops, "show:chat-detached"), 1);
  EXPECT_EQ(count_ops(ops, "focus:chat-detached"), 1);
  EXPECT_TRUE(c.app->window_exists("chat-detached"));
}

TEST(ChatWindow, EveryWayOfClosingReattaches) {
  {  // no window: the command still tells the pages
    Commands c;
    c.ok("chat_window_close");
    EXPECT_EQ(names(*c.app), V{"chat-reattached"});
    EXPECT_EQ(count_ops(c.app->window_ops(), "close:chat-detached"), 0);
  }
  {  // the command closes it: its own event and the window's
    Commands c;
    c.ok("chat_window_open");
    c.ok("chat_window_close");
    EXPECT_FALSE(c.app->window_exists("chat-detached"));
    EXPECT_EQ(names(*c.app), (V{"chat-detached", "chat-reattached", "chat-reattached"}));
  }
  {  // the user closes it (the shell destroys it): once; reopening attaches a fresh handler
    Commands c;
    c.ok("chat_window_open");
    c.ok("chat_window_open");  // a found window gets no second handler
    c.app->window_close("chat-detached");
    EXPECT_EQ(names(*c.app), (V{"chat-detached", "chat-detached", "chat-reattached"}));
    c.ok("chat_window_open");
    c.app->window_close("chat-detached");
    EXPECT_EQ(names(*c.app), (V{"chat-detached", "chat-detached", "chat-reattached", "chat-detached",
                                "chat-reattached"}));
  }
}

TEST(ChatWindow, DestroyedHandlersRunOnceForTheirWindowOnly) {
  tw::HeadlessApp app;
  app.window_open({.label = "a"});
  app.window_open({.label = "b"});
  std::vector<std::string> seen;
  app.on_window_destroyed("a", [&] { seen.push_back("a1"); });
  app.on_window_destroyed("a", [&] { seen.push_back("a2"); });
  app.on_window_destroyed("b", [&] { seen.push_back("b"); });
  app.window_close("a");
  EXPECT_EQ(seen, (V{"a1", "a2"}));
  app.window_open({.label = "a"});
  app.window_close("a");  // the old window's handlers are gone with it
  app.window_close("a");
  EXPECT_EQ(seen, (V{"a1", "a2"}));
  // A window that is already gone: the handler runs at once.
  app.on_window_destroyed("weg", [&] { seen.push_back("weg"); });
  EXPECT_EQ(seen, (V{"a1", "a2", "weg"}));
  app.window_close("b");
  EXPECT_EQ(seen, (V{"a1", "a2", "weg", "b"}));
}

TEST(ChatWindow, HostcallRuns) {
  auto r = hostcall({"--events", "chat_window_close", "{}"});
  EXPECT_EQ(r.out, "EVENT chat-reattached null\nOK null\n") << r.err;
  r = hostcall({"--events", "chat_window_open", "{}", "chat_window_open", "{}"});
  EXPECT_EQ(r.out, "EVENT chat-detached null\nOK null\nEVENT chat-detached null\nOK null\n") << r.err;
}
