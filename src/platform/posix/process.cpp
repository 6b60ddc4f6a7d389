#include "platform/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace corvel {

namespace {

std::string lock_file_path(const std::string& name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/" + name + ".lock";
  return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

// Lowers the nice value of the thread or process `id` to `target` unless it
// is already at or below it.
bool nice_at_most(id_t id, int target) {
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, id);
  if (current == -1 && errno != 0) return false;
  if (current <= target) return true;
  return setpriority(PRIO_PROCESS, id, target) == 0;
}

}  // namespace

SingleInstanceResult acquire_single_instance(const std::string& name) {
  const std::string path = lock_file_path(name);
  // O_NOFOLLOW: in /tmp another user could have placed a link at that name.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {SingleInstanceStatus::Unavailable, errno};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return {SingleInstanceStatus::AlreadyRunning, 0};
    return {SingleInstanceStatus::Unavailable, err};
  }
  // The descriptor stays open, unclosed, for the life of the process; the
  // system drops the lock when the process ends.
  return {SingleInstanceStatus::Acquired, 0};
}

// On Linux the nice value belongs to a thread (PRIO_PROCESS with 0 is the
// calling thread); threads started afterwards inherit it.
bool raise_process_priority() { return nice_at_most(0, -5); }

std::optional<bool> opt_out_of_power_throttling() { return std::nullopt; }

bool raise_current_thread_priority() { return nice_at_most(static_cast<id_t>(gettid()), -10); }

void info_box(const std::string&) {}

bool ask_yes_no(const std::string&) { return false; }

std::optional<ProcessHandle> run_elevated(const std::string&, const std::string&) { return std::nullopt; }

void wait_and_close(ProcessHandle, std::uint32_t) {}

std::optional<std::string> executable_path() {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

void exit_process(int code) { ::_exit(code); }

}  // namespace corvel
