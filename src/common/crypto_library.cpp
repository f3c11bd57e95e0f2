/*
 * Fills a table of libcrypto functions by symbol name and keeps one for the whole process.
 * crypto_library returns it even when loading failed, for callers that test it; crypto throws
 * instead.
 */
#include "common/crypto_library.hpp"

#include <stdexcept>

#include "common/shared_library.hpp"

namespace tw {

CryptoLibrary load_crypto_library(const char* soname) {
  return load_functions<CryptoLibrary>("Kryptobibliothek", soname, [](SharedLibrary& so, CryptoLibrary& c) {
    so.find(c.digest, "EVP_Digest");
    so.find(c.digest_init, "EVP_DigestInit_ex");
    so.find(c.digest_update, "EVP_DigestUpdate");
    so.find(c.digest_final, "EVP_DigestFinal_ex");
    so.find(c.verify_init, "EVP_DigestVerifyInit");
    so.find(c.verify, "EVP_DigestVerify");
    so.find(c.encode_block, "EVP_EncodeBlock");
    so.find(c.md_ctx_new, "EVP_MD_CTX_new");
    so.find(c.md_ctx_free, "EVP_MD_CTX_free");
    so.find(c.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
    so.find(c.pkey_free, "EVP_PKEY_free");
    so.find(c.sha256, "EVP_sha256");
    so.find(c.rand_bytes, "RAND_bytes");
  });
}

const CryptoLibrary& crypto_library() {
  // A local static is initialised once even when threads race here. A table holding a load error
  // is kept as well, so later calls report the same error without another try.
  static const CryptoLibrary crypto = load_crypto_library("libcrypto.so.3");
  return crypto;
}

const CryptoLibrary& crypto() {
  const CryptoLibrary& c = crypto_library();
  if (!c) throw std::runtime_error(c.load_error);
  return c;
}

}  // namespace tw
