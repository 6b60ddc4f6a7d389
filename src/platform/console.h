// Console output: whole texts in UTF-8, never interleaved between threads,
// flushed as they are written.
#pragma once

#include <string_view>

namespace corvel {

// Attaches to the parent console (Windows) and prepares both streams for
// UTF-8 output. Called once at start-up.
void console_init();

// Writes the text to standard output or standard error as one piece.
void console_out(std::string_view text);
void console_err(std::string_view text);

}  // namespace corvel
