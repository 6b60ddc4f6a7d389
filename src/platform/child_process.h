// Child processes run to their end with both outputs captured.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace corvel {

struct ChildOutput {
  int exit_code = 0;  // the child's exit code (Linux: 128 + signal when a signal ended it)
  std::string out;    // everything it wrote to standard output
  std::string err;    // everything it wrote to standard error
};

// Runs the program with the arguments (each reaches the child as one
// argument, whatever spaces or quotes it holds) without a window
// (CREATE_NO_WINDOW), with an empty standard input and both outputs read
// through pipes at the same time, and waits for it to end. A program without
// a folder part is looked up on the system's search path. An error when it
// cannot be started.
std::expected<ChildOutput, OsError> run_child(const std::string& program, const std::vector<std::string>& args);

}  // namespace corvel
