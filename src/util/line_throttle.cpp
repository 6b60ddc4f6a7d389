#include "util/line_throttle.h"

namespace corvel {

std::optional<std::string> LineThrottle::admit(std::string_view text, Instant now) {
  if (last_ && elapsed_between(*last_, now) < spacing_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  std::string line(text);
  if (held_ > 0) line += " [" + std::to_string(held_) + " more not shown]";
  held_ = 0;
  return line;
}

}  // namespace corvel
