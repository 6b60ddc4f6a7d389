#include "platform/process.h"

#include <chrono>
#include <thread>

#include "platform/files.h"

namespace corvel {

std::string_view to_string(SingleInstanceStatus status) {
  switch (status) {
    case SingleInstanceStatus::Acquired: return "Acquired";
    case SingleInstanceStatus::AlreadyRunning: return "AlreadyRunning";
    case SingleInstanceStatus::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

ProcessServices default_process_services() {
  ProcessServices s;
  s.info_box = [](const std::string& text) { info_box(text); };
  s.ask_yes_no = [](const std::string& text) { return ask_yes_no(text); };
  s.run_elevated = [](const std::string& file, const std::string& parameters) {
    return run_elevated(file, parameters);
  };
  s.wait_and_close = [](ProcessHandle process, std::uint32_t timeout_ms) {
    wait_and_close(process, timeout_ms);
  };
  s.executable_path = [] { return executable_path(); };
  s.file_exists = [](const std::string& path) { return file_exists(path); };
  return s;
}

}  // namespace corvel
