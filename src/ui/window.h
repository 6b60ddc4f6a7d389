// The server window: the pairing QR code, the server status and the phones,
// the update and feedback controls.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/server_status.h"
#include "ui/window_app.h"

namespace corvel {

// Runs the window on the main thread until it is closed (success). The
// error text "could not open the server window: {}" when the window, its
// OpenGL context or the event loop cannot be made.
std::expected<void, std::string> run_window(std::shared_ptr<ServerStatus> status, const std::string& pairing_text,
                                            const std::string& key_text, const std::string& lan_ip,
                                            WindowServices services);

}  // namespace corvel
