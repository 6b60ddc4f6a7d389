// A text in double quotes for a console line: a double quote or backslash
// inside gets a backslash, control characters are escaped (\t, \r, \n, \0,
// else \u{hex}).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel {

std::string quoted_text(std::string_view text);
// The texts quoted, separated by ", ", in square brackets.
std::string quoted_text_list(const std::vector<std::string>& texts);

}  // namespace corvel
