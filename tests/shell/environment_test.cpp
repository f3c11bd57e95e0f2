/*
 * Checks that prepare_environment() sets two WebKit variables to "1" where they are absent and
 * keeps a value that is already there, even an empty one. Each case first rewrites both variables
 * in the process's real environment, and the last values stay set afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/run.hpp"

namespace tw {
namespace {

// getenv's null becomes nullopt, which keeps an unset variable apart from one set to the empty
// string.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

TEST(Environment, WebKitDefaultsOnlyWhereUnset) {
  constexpr const char* kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
  constexpr const char* kCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
  struct Case {
    std::optional<std::string> dmabuf, compositing;  // before
    std::string want_dmabuf, want_compositing;       // after
  } cases[] = {
      {std::nullopt, std::nullopt, "1", "1"},
      {std::nullopt, "", "1", ""},
      {"0", std::nullopt, "0", "1"},
      {"", "0", "", "0"},
  };
  for (auto& c : cases) {
    set(kDmabuf, c.dmabuf);
    set(kCompositing, c.compositing);
    prepare_environment();
    EXPECT_EQ(env(kDmabuf), c.want_dmabuf);
    EXPECT_EQ(env(kCompositing), c.want_compositing);
  }
}

}  // namespace
}  // namespace tw
