// libcrypto opened at run time: a library that cannot be opened, or one that
// lacks the functions, counts as not loaded and says why in German.
#include <gtest/gtest.h>

#include "common/crypto_library.hpp"
#include "common/ids.hpp"

TEST(CryptoLibrary, AMissingFileNamesTheLibraryAndTheLoadersReason) {
  auto c = tw::load_crypto_library("libtallowick-fehlt.so.3");
  EXPECT_FALSE(c);
  EXPECT_EQ(c.digest, nullptr);
  const std::string prefix = "Kryptobibliothek libtallowick-fehlt.so.3 nicht ladbar: ";
  ASSERT_EQ(c.load_error.rfind(prefix, 0), 0u) << c.load_error;
  EXPECT_NE(c.load_error.find("libtallowick-fehlt.so.3", prefix.size()), std::string::npos) << c.load_error;
}

TEST(CryptoLibrary, ALibraryWithoutTheFunctionsIsNoLibrary) {
  auto c = tw::load_crypto_library("libc.so.6");
  EXPECT_FALSE(c);
  EXPECT_EQ(c.sha256, nullptr);
  EXPECT_NE(c.load_error.find("EVP_"), std::string::npos) << c.load_error;
}

TEST(CryptoLibrary, TheSystemsLibraryOpensWithEveryFunction) {
  const tw::CryptoLibrary& c = tw::crypto_library();
  ASSERT_TRUE(c) << c.load_error;
  EXPECT_EQ(&tw::crypto(), &c);
  unsigned char cookie[16] = {};
  EXPECT_EQ(c.rand_bytes(cookie, sizeof cookie), 1);
}
