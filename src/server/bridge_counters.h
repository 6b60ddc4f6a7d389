// The USB bridge's process-wide connection counters; the receive loop adds
// the open connections to the published connected count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvel {

// The number of the next WebSocket connection (counted from 1); its session
// key is "usb:" followed by it.
inline std::atomic<std::uint64_t> next_usb_id{1};

// The number of WebSocket connections open right now.
inline std::atomic<std::size_t> active_ws_connections{0};

}  // namespace corvel
