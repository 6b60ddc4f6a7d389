#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvel {

namespace {

// Closes the descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  bool close() {
    const int fd = fd_;
    // Forgotten before the close, so the destructor cannot close the same number a second time
    // after it has been reused.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::string, OsError> read_file(const std::string& path) {
  return read_file_head(path, std::string().max_size());
}

std::expected<std::string, OsError> read_file_head(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < limit) {
    const std::size_t want = std::min(sizeof chunk, limit - bytes.size());
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

bool is_not_found(const OsError& error) { return error.code == ENOENT || error.code == ENOTDIR; }

namespace {

// Writes all the bytes to the open file.
std::expected<void, OsError> write_all(const Fd& fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Opens the file with the flags (created when missing) and writes the bytes.
std::expected<void, OsError> write_with_flags(const std::string& path, std::string_view bytes, int flags) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666));
  if (fd.get() < 0) return std::unexpected(last_os_error());
  if (auto w = write_all(fd, bytes); !w) return w;
  if (!fd.close()) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_TRUNC);
}

std::expected<void, OsError> replace_file(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  auto written = [&]() -> std::expected<void, OsError> {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(last_os_error());
    if (auto w = write_all(fd, bytes); !w) return w;
    if (::fsync(fd.get()) != 0) return std::unexpected(last_os_error());
    if (!fd.close()) return std::unexpected(last_os_error());
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself reaches the disk with the folder.
  const std::string folder = parent_path(path);
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

std::expected<void, OsError> append_file(const std::string& path, std::string_view bytes) {
  return write_with_flags(path, bytes, O_APPEND);
}

std::expected<std::string, OsError> temp_directory() {
  // TMPDIR when it names a folder, else /tmp, as the C library does.
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError{ENOTDIR});
  return path;
}

std::optional<std::string> user_temp_directory() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  struct stat st{};
  if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
  return std::string(dir);
}

// Tries the folder itself first and climbs only on ENOENT. With only /a present, /a/b/c fails, the
// call for /a/b creates that folder, and the second mkdir makes /a/b/c.
std::expected<void, OsError> create_directories(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // Make the missing parents first, then this folder.
    const std::size_t slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto parent = create_directories(p.substr(0, slash)); !parent) return parent;
    }
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Also reached when another process created the folder in the meantime, which is success; an
  // entry of another kind is not.
  if (err == EEXIST) {
    if (is_directory(p)) return {};
    return std::unexpected(OsError{ENOTDIR});
  }
  return std::unexpected(OsError{err});
}

std::expected<void, OsError> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

bool file_exists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts and a dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace corvel
