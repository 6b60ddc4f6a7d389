/*
 * Runs the server side of the WebSocket upgrade: reads the request up to its blank line, checks
 * the Origin header and answers with a value made from the client's key. ws_handshake drives the
 * helpers, which keep no state. The origin has to be judged before the key is answered, because
 * the 101 response completes the upgrade.
 */
#include "usb/ws_handshake.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/console.h"
#include "usb/base64.h"
#include "usb/quoted_text.h"
#include "usb/sha1.h"
#include "util/utf.h"

namespace corvel {

namespace {

// The span points at the characters of s, which must outlive it; a temporary argument lasts until
// the full call expression ends.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool ends_with_blank_line(const std::string& buf) {
  return buf.size() >= 4 && std::string_view(buf).substr(buf.size() - 4) == "\r\n\r\n";
}

// The lines are views into text. "a\r\nb" gives "a" and "b", and a text ending in a line feed
// gives an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

bool name_is(std::string_view name, std::string_view wanted) {
  return ascii_lower(trim_white_space(name)) == ascii_lower(wanted);
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  if (origin.empty()) return true;
  if (ascii_lower(origin) == "null") return true;
  if (origin.size() >= 7 && origin.starts_with("file://")) return true;
  // Only the given origin is lowered, so kWebViewAssetOrigin must itself be lower case. The whole
  // text has to match, so an added port is refused.
  return origin.size() == kWebViewAssetOrigin.size() && ascii_lower(origin) == kWebViewAssetOrigin;
}

std::string ws_accept_response(std::string_view key) {
  // The key is hashed as the text received, not decoded first. The 20 digest bytes become 28
  // characters.
  std::string input(key);
  input += kAcceptGuid;
  const auto digest = sha1(bytes_of(input));
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      base64_encode(digest));
}

std::expected<void, WsError> ws_handshake(WsStream& stream) {
  std::string request;
  request.reserve(512);
  // One byte per receive, so nothing after the blank line is consumed and the frame reader starts
  // at the first frame.
  while (!ends_with_blank_line(request)) {
    // Tested after the blank line, so a request that ends exactly at the limit is still accepted.
    if (request.size() >= kMaxUpgradeRequest) {
      return std::unexpected(invalid_data_error("upgrade request header too large"));
    }
    std::uint8_t byte = 0;
    auto n = stream.recv(std::span<std::uint8_t>(&byte, 1));
    if (!n) {
      WsError error = socket_error(n.error());
      if (error.kind == WsErrorKind::EndOfStream) error.text = "connection closed during handshake";
      return std::unexpected(error);
    }
    if (*n == 0) return std::unexpected(end_of_stream_error("connection closed during handshake"));
    request.push_back(static_cast<char>(byte));
  }

  // Every line below is a view into this string, so it must live to the end of the function.
  const std::string text = utf16_to_utf8(utf8_to_utf16(request));
  const std::vector<std::string_view> lines = split_lines(text);

  std::optional<std::string> origin;
  for (std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (name_is(line.substr(0, colon), "origin")) {
      origin = trim_white_space(line.substr(colon + 1));
      // The first Origin header decides; later ones are not looked at.
      break;
    }
  }
  // A request without an Origin header goes on to the key.
  if (origin && !is_allowed_origin(*origin)) {
    (void)send_all(stream, bytes_of(kForbiddenResponse));
    console_err(fmt::format("WS refused: disallowed Origin {} \u2014 a web page cannot claim a gamepad\n",
                            quoted_text(*origin)));
    return std::unexpected(WsError{WsErrorKind::PermissionDenied, "disallowed Origin"});
  }

  for (std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    // Without a colon, substr takes the whole line as the name. A bare key header thus matches,
    // ends the search and leads to the error below.
    if (!name_is(line.substr(0, colon), "Sec-WebSocket-Key")) continue;
    if (colon == std::string_view::npos) break;
    const std::string key = trim_white_space(line.substr(colon + 1));
    // The first key header is answered, and the outcome of the send becomes that of the handshake.
    return send_all(stream, bytes_of(ws_accept_response(key)));
  }
  return std::unexpected(invalid_data_error("no Sec-WebSocket-Key"));
}

}  // namespace corvel
