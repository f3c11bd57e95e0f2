#pragma once
// OpenSSL's libcrypto, opened on the first hash, signature check or random
// cookie instead of at program start: loading it costs every process its
// symbol tables and relocations (1.4 MB of the program's memory), and a run
// without update, screenshot, voice output or image never calls it.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace tw {

// The libcrypto functions the program calls. Either all are set and
// load_error is empty, or none is and load_error says why.
struct CryptoLibrary {
  std::string load_error;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_DigestVerifyInit) verify_init = nullptr;
  decltype(&::EVP_DigestVerify) verify = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;

  explicit operator bool() const { return load_error.empty(); }
};

// libcrypto.so.3, opened by the first call, from any thread; later calls
// return the same. On failure empty, with the reason.
const CryptoLibrary& crypto_library();

// The same, or std::runtime_error with the reason when it cannot be opened.
const CryptoLibrary& crypto();

// Opens `soname` and looks up the functions.
CryptoLibrary load_crypto_library(const char* soname);

}  // namespace tw
