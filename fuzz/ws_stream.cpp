// The WebSocket bridge's reading of a connection: the upgrade request, then
// the client frames, through the reader's byte-stream seam. The same bytes
// are read twice: once as they come, once cut into small receives with
// time-outs in between (the reader keeps a frame's bytes across a
// time-out), and both readings must give the same frames and the same end.
//
// Input: one byte of flags (bit 0: the stream begins with the upgrade
// request; bits 1-3: the largest receive of the cut reading, minus one;
// bits 4-7: n, then every (n+1)th receive times out, 0 for never), then the
// stream's bytes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/console.h"
#include "usb/ws_frame.h"
#include "usb/ws_handshake.h"

using namespace corvel;

namespace {

class ScriptedStream final : public WsStream {
 public:
  ScriptedStream(std::span<const std::uint8_t> bytes, std::size_t most, std::size_t timeout_every)
      : rest_(bytes), most_(most), timeout_every_(timeout_every) {}

  std::expected<std::size_t, OsError> recv(std::span<std::uint8_t> data) override {
    ++calls_;
    if (timeout_every_ != 0 && calls_ % (timeout_every_ + 1) == 0) return std::unexpected(OsError{EAGAIN});
    const std::size_t n = std::min({data.size(), rest_.size(), most_});
    std::copy_n(rest_.begin(), n, data.begin());
    rest_ = rest_.subspan(n);
    return n;
  }
  std::expected<std::size_t, OsError> send(std::span<const std::uint8_t> data) override {
    sent.insert(sent.end(), data.begin(), data.end());
    return data.size();
  }
  std::string sent;

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t most_;
  std::size_t timeout_every_;
  std::size_t calls_ = 0;
};

struct Reading {
  std::optional<WsErrorKind> handshake_error;
  std::string sent;
  std::vector<std::pair<WsFrameKind, std::vector<std::uint8_t>>> frames;
  std::optional<WsErrorKind> end;  // none: the stream ended between frames
  friend bool operator==(const Reading&, const Reading&) = default;
};

Reading read_all(ScriptedStream& stream, bool handshake) {
  Reading r;
  if (handshake) {
    // The handshake has no time-out of its own to survive here: it reads
    // one byte per receive and gives up on any failure.
    auto done = ws_handshake(stream);
    r.sent = stream.sent;
    if (!done) {
      r.handshake_error = done.error().kind;
      return r;
    }
  }
  WsFrameReader reader;
  for (std::size_t guard = 0; guard < 100000; ++guard) {
    auto frame = reader.read(stream);
    if (!frame) {
      if (frame.error().kind == WsErrorKind::TimedOut) continue;
      FUZZ_CHECK(reader.pending() == 0);
      r.end = frame.error().kind;
      return r;
    }
    if (!*frame) return r;
    FUZZ_CHECK((*frame)->payload.size() <= kMaxClientPayload);
    if ((*frame)->kind != WsFrameKind::Binary && (*frame)->kind != WsFrameKind::Ping)
      FUZZ_CHECK((*frame)->payload.empty());
    r.frames.emplace_back((*frame)->kind, std::move((*frame)->payload));
  }
  FUZZ_CHECK(false);  // no progress
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConsoleCapture capture;
  static const bool installed = (install_console_capture(&capture), true);
  (void)installed;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const bool handshake = flags & 1;

  ScriptedStream whole(bytes, bytes.size() + 1, 0);
  const Reading plain = read_all(whole, handshake);
  // A time-out inside the handshake fails it, so the cut reading times out
  // only once the frames begin.
  ScriptedStream cut(bytes, handshake ? bytes.size() + 1 : 1 + (flags >> 1 & 7), 0);
  Reading again;
  if (handshake) {
    again = read_all(cut, true);
  } else {
    ScriptedStream cut_with_timeouts(bytes, 1 + (flags >> 1 & 7), flags >> 4);
    again = read_all(cut_with_timeouts, false);
  }
  FUZZ_CHECK(plain == again);

  if (handshake && !plain.handshake_error) {
    FUZZ_CHECK(plain.sent.starts_with("HTTP/1.1 101 Switching Protocols\r\n") && plain.sent.ends_with("\r\n\r\n"));
  }
  if (plain.handshake_error == WsErrorKind::PermissionDenied) FUZZ_CHECK(plain.sent == kForbiddenResponse);
  (void)capture.take_out();
  (void)capture.take_err();
  return 0;
}
