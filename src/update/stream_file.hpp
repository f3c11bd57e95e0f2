#pragma once
// A file being written piece by piece while its SHA-256 is computed.
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::update {

class HashedFile {
 public:
  HashedFile();
  ~HashedFile();
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;

  // Creates (or truncates) `path` with `mode` less the umask; the system's
  // error text on failure.
  bool create(const std::filesystem::path& path, mode_t mode, std::string& error);
  // Takes over an open descriptor (e.g. from mkstemp).
  void adopt(int fd);
  bool write(std::string_view piece, std::string& error);
  // Lower-case hex digest of everything written.
  std::string hex_digest();
  bool chmod(mode_t mode, std::string& error);
  bool sync(std::string& error);
  bool close(std::string& error);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
};

// SHA-256 of a whole file, read in pieces; empty with *error on failure.
std::string file_sha256(const std::filesystem::path& path, std::string& error);

}  // namespace tw::update
