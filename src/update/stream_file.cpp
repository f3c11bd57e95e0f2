/*
 * Writes a file and hashes the same bytes in one pass, and hashes existing files with the same
 * SHA-256 routines. A HashedFile needs create or adopt before its first write; hex_digest comes
 * after the last one. The object owns both the descriptor and the hash context.
 */
#include "update/stream_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/crypto_library.hpp"

namespace tw::update {

namespace {
// Two digits per byte, high half first: 0xa5 becomes "a5".
std::string hex(const unsigned char* md, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}
}  // namespace

HashedFile::HashedFile() : ctx_(crypto().md_ctx_new()) {
  const CryptoLibrary& c = crypto_library();
  if (!ctx_ || c.digest_init(ctx_, c.sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    c.md_ctx_free(ctx_);
    throw std::runtime_error("SHA-256 fehlgeschlagen");
  }
}

HashedFile::~HashedFile() {
  if (fd_ >= 0) ::close(fd_);
  crypto_library().md_ctx_free(ctx_);
}

bool HashedFile::create(const std::filesystem::path& path, mode_t mode, std::string& error) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, instead of
  // truncating the link's target.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) error = std::strerror(errno);
  return fd_ >= 0;
}

// From here on the destructor closes the descriptor.
void HashedFile::adopt(int fd) { fd_ = fd; }

bool HashedFile::write(std::string_view piece, std::string& error) {
  size_t off = 0;
  while (off < piece.size()) {
    // The system may take only part of the piece, so the loop goes on from off.
    ssize_t n = ::write(fd_, piece.data() + off, piece.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(n < 0 ? errno : EIO);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  // Hashed only once the whole piece is written. After a failed write, file and digest can differ,
  // so the file must be given up.
  crypto_library().digest_update(ctx_, piece.data(), piece.size());
  return true;
}

// Finishes the hash context, so call it once and write nothing afterwards.
std::string HashedFile::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  crypto_library().digest_final(ctx_, md, &len);
  return hex(md, len);
}

bool HashedFile::chmod(mode_t mode, std::string& error) {
  if (::fchmod(fd_, mode) == 0) return true;
  error = std::strerror(errno);
  return false;
}

bool HashedFile::sync(std::string& error) {
  if (::fsync(fd_) == 0) return true;
  error = std::strerror(errno);
  return false;
}

bool HashedFile::close(std::string& error) {
  int fd = fd_;
  // Cleared before closing, so the destructor cannot close the same number again; a second call
  // answers true.
  fd_ = -1;
  if (fd < 0 || ::close(fd) == 0) return true;
  error = std::strerror(errno);
  return false;
}

std::string file_sha256(const std::filesystem::path& path, std::string& error) {
  const CryptoLibrary& c = crypto_library();
  if (!c) {
    error = c.load_error;
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = std::strerror(errno);
    return {};
  }
  EVP_MD_CTX* ctx = c.md_ctx_new();
  if (!ctx || c.digest_init(ctx, c.sha256(), nullptr) != 1) {
    c.md_ctx_free(ctx);
    ::close(fd);
    error = "SHA-256 fehlgeschlagen";
    return {};
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ::close(fd);
      c.md_ctx_free(ctx);
      return {};
    }
    if (n == 0) break;
    c.digest_update(ctx, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  c.digest_final(ctx, md, &len);
  c.md_ctx_free(ctx);
  return hex(md, len);
}

}  // namespace tw::update
