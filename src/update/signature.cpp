/*
 * Verifies a detached Ed25519 signature with OpenSSL: decode the Base64, check both lengths, build
 * the key, then verify the message.
 */
#include "update/signature.hpp"

#include <memory>

#include "common/crypto_library.hpp"
#include "common/ids.hpp"
#include "common/strings.hpp"

namespace tw::update {

std::optional<std::string> signature_problem(std::string_view message, std::string_view signature_text,
                                             std::string_view raw_public_key) {
  std::string sig;
  if (!base64_decode(trim(signature_text), sig)) return "Signaturdatei ist kein Base64-Text";
  if (sig.size() != 64) return "Signatur hat nicht 64 Bytes";
  if (raw_public_key.size() != 32) return "öffentlicher Schlüssel hat nicht 32 Bytes";
  const CryptoLibrary& c = crypto_library();
  if (!c) return c.load_error;
  // Both smart pointers free through the loaded library's functions; ctx is declared after key and
  // so is released before it.
  std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key(
      c.pkey_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                reinterpret_cast<const unsigned char*>(raw_public_key.data()),
                                raw_public_key.size()),
      c.pkey_free);
  if (!key) return "öffentlicher Schlüssel ist kein Ed25519-Schlüssel";
  std::unique_ptr<EVP_MD_CTX, decltype(&::EVP_MD_CTX_free)> ctx(c.md_ctx_new(), c.md_ctx_free);
  // Ed25519 does its own hashing, so no digest is named, and verify takes the whole message in one
  // call.
  if (!ctx || c.verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return "Signaturprüfung konnte nicht beginnen";
  int ok = c.verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                    reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // Only 1 means valid; 0 is a mismatch and a negative value an error, and both are refused.
  if (ok != 1) return "Signatur passt nicht zum Manifest";
  return std::nullopt;
}

}  // namespace tw::update
