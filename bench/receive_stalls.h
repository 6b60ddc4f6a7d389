// How long the server's receive thread is busy between two waits, measured
// in a process of its own that runs the server's receive loop as the dry run
// does (its socket choices, the tether detection on its own thread, the
// housekeeping timers and the statistics block). Each cycle is timed from
// the moment its receive returns until it waits again, split into the
// dispatch (with the replies' sends; for input, per phone answered, since
// each phone of a batch gets a send of its own) and the timer steps, in
// wall-clock time and in the thread's own CPU time. A cycle long in wall-clock time but
// short in CPU time lost the processor to another thread: the system's
// doing, not the loop's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvel::bench {

// Runs the receive loop on this process's main thread for `length`, after
// printing "stall server on <port>"; then prints the report's lines, each
// starting with "stalls: ", and exits.
[[noreturn]] void run_stall_server(std::chrono::seconds length, const std::string& key);

}  // namespace corvel::bench
