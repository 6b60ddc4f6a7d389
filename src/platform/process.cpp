/*
 * Provides status names and an endless sleep using only the standard library.
 */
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
  // Reached only by a value outside the enumerators, such as one from a cast.
  return "Unavailable";
}

void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace corvel
