// Start-up: the program's main, from the console to the running server.
#pragma once

namespace corvel {

// Runs start-up and returns the process's exit code. On Linux argc/argv are
// the process's arguments; on Windows they are ignored.
int run_main(int argc, char** argv);

}  // namespace corvel
