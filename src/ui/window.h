// The server window: the pairing QR code, the server status and the phones.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "server/server_status.h"

namespace corvel {

// Runs the window on the main thread until it is closed. An error text when
// the window cannot open.
std::expected<void, std::string> run_window(std::shared_ptr<ServerStatus> status, const std::string& pairing_text,
                                            const std::string& key_text, const std::string& lan_ip);

}  // namespace corvel
