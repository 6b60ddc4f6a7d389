// A file created (or truncated) for writing, by UTF-8 path, that never
// writes through a link planted in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"

namespace corvel {

class OutputFile {
 public:
  // Creates the file, or truncates an existing one when it is a plain file
  // of the current user with no other name. A symbolic link (or any other
  // reparse point), a folder, a device or a file with further hard links in
  // its place is refused and left as it is.
  static std::expected<OutputFile, OsError> create(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // One write call: the number of bytes the system took (possibly fewer
  // than given, possibly 0). A write interrupted by a signal is repeated.
  std::expected<std::size_t, OsError> write_some(std::span<const std::uint8_t> bytes);

  // Closes the file; later calls do nothing.
  void close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace corvel
