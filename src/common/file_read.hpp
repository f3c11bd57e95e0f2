#pragma once
// Reading a regular file whole. Opened without blocking, so a FIFO or a
// device at the path cannot hold the reader up; anything but a regular file
// is refused, and so is one larger than the cap.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace tw {

struct FileContents {
  enum class Status { Read, Failed, NotRegular, TooLarge };
  Status status = Status::Failed;
  int error = 0;      // Failed: the errno of the open, fstat or read
  std::string bytes;  // Read: the whole file
  bool ok() const { return status == Status::Read; }
};

struct FileReadOptions {
  size_t cap = std::numeric_limits<size_t>::max();  // more bytes: TooLarge
  bool follow_link = true;                           // false: a link at the path is not opened
};

FileContents read_regular_file(const std::filesystem::path& path, const FileReadOptions& options = {});

}  // namespace tw
