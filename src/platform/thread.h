// Named threads with a chosen stack size.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "platform/error.h"

namespace corvel {

// Starts a detached thread running body. The name is given to the system
// where it supports thread names (empty: unnamed); stack_size 0 takes the
// default.
std::expected<void, OsError> spawn_thread(const std::string& name, std::size_t stack_size,
                                          std::function<void()> body);

// Spawns or ends the process: prints "{what}: {error}" on standard error and
// exits at once when the thread cannot be started.
void spawn_thread_or_die(const std::string& name, std::size_t stack_size, std::function<void()> body,
                         const char* what);

}  // namespace corvel
