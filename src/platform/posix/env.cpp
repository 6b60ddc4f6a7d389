/*
 * Reads an environment variable, treating a value that is not valid UTF-8 like an unset one.
 */
#include "platform/env.h"

#include <cstdlib>

#include "util/utf.h"

namespace corvel {

std::optional<std::string> env_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace corvel
