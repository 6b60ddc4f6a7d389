// Process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// The variable's value when it is set and valid Unicode (converted to UTF-8);
// none otherwise. A set but empty variable gives an empty text.
std::optional<std::string> env_var(std::string_view name);

}  // namespace corvel
