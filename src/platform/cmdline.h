// The process's command line.
#pragma once

#include <string>
#include <vector>

namespace corvel {

// Linux hands the arguments to main; Windows ignores this and reads the
// command line itself.
void set_process_args(int argc, char** argv);

// The arguments in UTF-8, the program itself first. On Windows the command
// line is split by the system's rules (CommandLineToArgvW).
std::vector<std::string> process_args();

}  // namespace corvel
