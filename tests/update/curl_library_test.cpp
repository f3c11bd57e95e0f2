// libcurl opened at run time: a library that cannot be opened, or one that
// lacks the functions, counts as not loaded and says why in German.
#include <gtest/gtest.h>

#include "update/curl_library.hpp"

namespace up = tw::update;

TEST(CurlLibrary, AMissingFileNamesTheLibraryAndTheLoadersReason) {
  auto c = up::load_curl_library("libtallowick-fehlt.so.4");
  EXPECT_FALSE(c);
  EXPECT_EQ(c.easy_init, nullptr);
  const std::string prefix = "Netzwerkbibliothek libtallowick-fehlt.so.4 nicht ladbar: ";
  ASSERT_EQ(c.load_error.rfind(prefix, 0), 0u) << c.load_error;
  EXPECT_NE(c.load_error.find("libtallowick-fehlt.so.4", prefix.size()), std::string::npos) << c.load_error;
}

TEST(CurlLibrary, ALibraryWithoutTheFunctionsIsNoLibrary) {
  // The C library opens but has no curl_ functions.
  auto c = up::load_curl_library("libc.so.6");
  EXPECT_FALSE(c);
  EXPECT_EQ(c.load_error.rfind("Netzwerkbibliothek libc.so.6 nicht ladbar: ", 0), 0u) << c.load_error;
  EXPECT_NE(c.load_error.find("curl_"), std::string::npos) << c.load_error;
}
