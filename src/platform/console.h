// Console output: whole texts in UTF-8, never interleaved between threads,
// flushed as they are written.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace corvel {

// Attaches to the parent console (Windows) and finds both streams; no
// console setting is changed. A console is written in UTF-16, files and pipes
// get the UTF-8 bytes with LF line ends. Called once at start-up.
void console_init();

// Writes the text to standard output or standard error as one piece.
void console_out(std::string_view text);
void console_err(std::string_view text);

// While a capture is installed, every text goes into it instead of the
// streams (tests read what the system prints this way on both targets).
struct ConsoleCapture {
  std::mutex mutex;
  std::string out;
  std::string err;
  std::string take_out();
  std::string take_err();
};
void install_console_capture(ConsoleCapture* capture);  // null removes it

// The platform's writer behind console_out and console_err.
void console_write(bool to_stderr, std::string_view text);

}  // namespace corvel
