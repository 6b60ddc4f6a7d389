// Keeps a console line that can repeat quickly down to a few a second: a line
// is let through when the spacing has passed since the last one let through;
// those held back in between are counted, and the count rides on the next
// line let through.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace corvel {

class LineThrottle {
 public:
  explicit LineThrottle(Duration spacing) : spacing_(spacing) {}

  // The text to print at now (without its end of line), " [N more not
  // shown]" added when N lines were held back since the last one; nothing
  // when this one is held back.
  std::optional<std::string> admit(std::string_view text, Instant now);

 private:
  Duration spacing_;
  std::optional<Instant> last_;
  std::size_t held_ = 0;
};

}  // namespace corvel
