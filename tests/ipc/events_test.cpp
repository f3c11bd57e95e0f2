// Event names are checked once, for every application handle.
#include <gtest/gtest.h>

#include "ipc/headless_app.hpp"

TEST(Events, NamesThePageCannotListenForAreDroppedEverywhere) {
  testing::internal::CaptureStderr();
  tw::HeadlessApp app;
  // Each rejected name breaks the rule in its own way: empty, a space, a line break, a letter
  // outside ASCII, a dot. The hyphen in the name emitted afterwards is allowed, so one event
  // remains.
  for (const char* bad : {"", "a b", "x\nEVENT y", "ä", "a.b"}) app.emit(bad, nullptr);
  app.emit("claude-text", tw::json{{"text", "hallo"}});
  std::string err = testing::internal::GetCapturedStderr();
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "claude-text");
  EXPECT_NE(err.find("⚠️ Ereignis verworfen: Ungültiger Ereignisname \"a b\""), std::string::npos) << err;
}
