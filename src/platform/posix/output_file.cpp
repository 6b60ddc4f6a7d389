/*
 * Creates or truncates a file and writes to it through one owned descriptor. A handle of -1 means
 * there is none; a move leaves that value in the source, so the descriptor keeps a single owner
 * and is closed once.
 */
#include "platform/output_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace corvel {

std::expected<OutputFile, OsError> OutputFile::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_os_error());
  return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

// May take fewer bytes than given, so the caller must go on from the returned count.
std::expected<std::size_t, OsError> OutputFile::write_some(std::span<const std::uint8_t> bytes) {
  if (handle_ < 0) return std::unexpected(OsError{EBADF});
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

void OutputFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace corvel
