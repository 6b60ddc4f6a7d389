// The server side of the WebSocket opening handshake: the upgrade request,
// read one byte per receive so that no frame byte is taken with it; the
// Origin allow-list that keeps web pages from claiming a gamepad; the 101
// answer with the accept value.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "usb/ws_io.h"

namespace corvel {

// The longest upgrade request, its blank line included.
inline constexpr std::size_t kMaxUpgradeRequest = 8193;
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The origin of pages that Android's WebView asset loader serves from an
// app's own assets (the phone app's page).
inline constexpr std::string_view kWebViewAssetOrigin = "https://appassets.androidplatform.net";
inline constexpr std::string_view kForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Whether the (trimmed) Origin value may open the bridge: empty, "null" in
// any case, "file://..." in exact case, or the WebView asset origin in any
// case.
bool is_allowed_origin(std::string_view origin);

// The complete 101 answer for a Sec-WebSocket-Key value.
std::string ws_accept_response(std::string_view key);

// Reads the request, applies the Origin rule (a refused one gets the 403
// answer and a console line) and answers 101. The caller sets the time-outs.
std::expected<void, WsError> ws_handshake(WsStream& stream);

}  // namespace corvel
