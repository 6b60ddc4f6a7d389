// Process services: the single-instance guard, scheduling priority, message
// boxes, elevated launches and the end of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

enum class SingleInstanceStatus : std::uint8_t {
  Acquired,        // this process now holds the guard for its whole life
  AlreadyRunning,  // another holder exists
  Unavailable,     // the guard could not be made; error_code says why
};

std::string_view to_string(SingleInstanceStatus status);

struct SingleInstanceResult {
  SingleInstanceStatus status = SingleInstanceStatus::Unavailable;
  // The system's error code for Unavailable (GetLastError / errno), else 0.
  int error_code = 0;
};

// Takes the process-wide guard of that name. Windows: a named mutex
// (CreateMutexW, not initially owned) whose handle is kept open until the
// process ends. Linux: an exclusive flock on a per-user lock file
// ($XDG_RUNTIME_DIR/<name>.lock, else /tmp/<name>-<uid>.lock), released by the
// system when the process dies. Taking the same name twice reports
// AlreadyRunning the second time, also within one process.
SingleInstanceResult acquire_single_instance(const std::string& name);

// Raises the process's scheduling priority (Windows: ABOVE_NORMAL_PRIORITY_CLASS;
// Linux: nice -5 for the calling thread and the threads it starts later).
// True only when the change took effect.
bool raise_process_priority();

// Opts the process out of execution-speed power throttling (Windows
// SetProcessInformation with ProcessPowerThrottling). False when the system
// does not offer it, and always on Linux, which has no counterpart.
bool opt_out_of_power_throttling();

// Raises the calling thread's priority (Windows: THREAD_PRIORITY_HIGHEST;
// Linux: nice -10 for this thread). True only when the change took effect.
bool raise_current_thread_priority();

// An information box captioned "Corvel Server" with one OK button; returns
// when it is closed. Linux has no message boxes: returns at once.
void info_box(const std::string& text);

// A question box captioned "Corvel Server" with Yes and No; true for Yes.
// Linux: false, without asking.
bool ask_yes_no(const std::string& text);

// A started process that the caller waits for and closes.
struct ProcessHandle {
  void* native = nullptr;
};

// Starts the file with the parameters elevated (ShellExecuteExW, verb
// "runas", shown normally). None when the start fails, is refused, or gives
// no process handle. Linux: always none.
std::optional<ProcessHandle> run_elevated(const std::string& file, const std::string& parameters);

// Waits for the process for at most timeout_ms, whatever the outcome, then
// closes the handle.
void wait_and_close(ProcessHandle process, std::uint32_t timeout_ms);

// The full path of the running executable; none when the system cannot say.
std::optional<std::string> executable_path();

// Sleeps in steps of one hour, for ever.
[[noreturn]] void sleep_forever();

// Ends the process at once with the exit code. Console output is written
// unbuffered, so nothing is lost.
[[noreturn]] void exit_process(int code);

// The services above that code deciding about them calls, replaceable in
// tests (the app layer fills in the real calls).
struct ProcessServices {
  std::function<void(const std::string& text)> info_box;
  std::function<bool(const std::string& text)> ask_yes_no;
  std::function<std::optional<ProcessHandle>(const std::string& file, const std::string& parameters)>
      run_elevated;
  std::function<void(ProcessHandle process, std::uint32_t timeout_ms)> wait_and_close;
  std::function<std::optional<std::string>()> executable_path;
  std::function<bool(const std::string& path)> file_exists;
};

}  // namespace corvel
