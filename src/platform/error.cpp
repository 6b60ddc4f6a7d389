/*
 * Builds an error's text from the system's message and code.
 */
#include "platform/error.h"

namespace corvel {

std::string OsError::text() const {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace corvel
