// The reply-address rule of the feedback form.
#pragma once

#include <string_view>

namespace corvel {

// Trimmed of white space: one at sign with a non-empty local part before it;
// neither part holds white space; the domain holds a full stop with text on
// both sides of its first one.
bool is_valid_email(std::string_view text);

}  // namespace corvel
