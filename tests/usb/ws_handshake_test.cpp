// The opening handshake over a scripted byte source: the request limit, the
// blank line, the Origin allow-list and the key search.
#include <gtest/gtest.h>

#include "platform/console.h"
#include "usb/scripted_stream.h"
#include "usb/ws_handshake.h"

namespace corvel::test {
namespace {

constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Base64 of the SHA-1 of kKey followed by the fixed GUID of RFC 6455. Having it as a literal
// checks the answer against the standard and not just against ws_accept_response itself.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Each line in headers must bring its own CRLF, because the CRLF added last is what makes the
// blank line. With headers empty, the Upgrade line's CRLF and that last one still form it.
std::string request(const std::string& headers) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" + headers + "\r\n";
}

// Captures console output for one scope. The destructor body runs before the capture member is
// destroyed, so the console is not left with a pointer to a dead object.
struct Captured {
  ConsoleCapture capture;
  Captured() { install_console_capture(&capture); }
  ~Captured() { install_console_capture(nullptr); }
};

TEST(WsHandshake, AnswersWithOneReceivePerByteAndLeavesTheFrameOnTheStream) {
  ScriptedStream s;
  const std::string req = request(std::string("Sec-WebSocket-Key: ") + kKey + "\r\n");
  s.bytes(req + masked_frame(2, "x"));
  ASSERT_TRUE(ws_handshake(s).has_value());
  EXPECT_EQ(s.sent, ws_accept_response(kKey));
  EXPECT_NE(s.sent.find(kAccept), std::string::npos);
  // Reading has to stop exactly at the blank line: a larger receive would swallow the first bytes
  // of the frame, which could then no longer be read from the stream.
  EXPECT_EQ(s.consumed, req.size());
  EXPECT_EQ(s.unread(), masked_frame(2, "x").size());
  for (auto n : s.recv_sizes) ASSERT_EQ(n, 1u);
}

TEST(WsHandshake, BoundsTheRequestAt8193Bytes) {
  const std::string head = "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\nX: ";
  // Ends exactly at byte 8,193: accepted.
  {
    ScriptedStream s;
    // The sizes add up to head.size() + (8193 - head.size() - 4) + 4 = 8193, the last 4 being the
    // CR LF CR LF.
    s.bytes(head + std::string(kMaxUpgradeRequest - head.size() - 4, 'a') + "\r\n\r\n");
    EXPECT_TRUE(ws_handshake(s).has_value());
  }
  // One byte longer: refused after exactly 8,193 bytes.
  {
    ScriptedStream s;
    // One more 'a' makes 8,194 bytes, so the first 8,193 end in CR LF CR and the blank line is
    // still incomplete when the limit is reached.
    s.bytes(head + std::string(kMaxUpgradeRequest - head.size() - 3, 'a') + "\r\n\r\n");
    auto r = ws_handshake(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WsErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, "upgrade request header too large");
    EXPECT_EQ(s.consumed, kMaxUpgradeRequest);
    EXPECT_TRUE(s.sent.empty());
  }
}

TEST(WsHandshake, EndsOnClosedOrFailingStreams) {
  // LF LF is no blank line: the request goes on until the peer closes.
  ScriptedStream lf;
  lf.bytes("GET / HTTP/1.1\nSec-WebSocket-Key: k\n\n");
  auto r = ws_handshake(lf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsErrorKind::EndOfStream);
  EXPECT_EQ(r.error().text, "connection closed during handshake");

  ScriptedStream timed_out;
  // The request line arrives whole, then the next receive fails. The timeout's own kind and text
  // must come through, not the closed-connection error.
  timed_out.bytes("GET / HTTP/1.1\r\n").fail(timeout_error());
  r = ws_handshake(timed_out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsErrorKind::TimedOut);
  EXPECT_EQ(r.error().text, timeout_error().text());
}

TEST(WsHandshake, AppliesTheOriginAllowList) {
  struct Case {
    std::string origin_lines;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"Origin: NULL\r\n", true},
      {"Origin:\r\n", true},
      {"Origin:   \r\n", true},
      {"Origin: file://\r\n", true},
      {"Origin: file:///sdcard/x.html\r\n", true},
      {"origin: HTTPS://APPASSETS.ANDROIDPLATFORM.NET\r\n", true},
      {"Origin: https://appassets.androidplatform.net\r\n", true},
      {"Origin: FILE://x\r\n", false},
      {"Origin: nul\r\n", false},
      {"Origin: http://127.0.0.1:8080\r\n", false},
      {"Origin: https://appassets.androidplatform.net/\r\n", false},
      {"Origin: https://appassets.androidplatform.ne\r\n", false},
      // Only the first Origin line counts; a line without ':' is none.
      {"Origin: null\r\nOrigin: http://evil.test\r\n", true},
      {"Origin http://evil.test\r\nOrigin: null\r\n", true},
      {"Origin: http://evil.test\r\nOrigin: null\r\n", false},
  };
  for (const auto& c : cases) {
    Captured cap;
    ScriptedStream s;
    s.bytes(request(c.origin_lines + "Sec-WebSocket-Key: " + kKey + "\r\n"));
    auto r = ws_handshake(s);
    if (c.allowed) {
      EXPECT_TRUE(r.has_value()) << c.origin_lines;
      continue;
    }
    if (r.has_value()) {
      ADD_FAILURE() << "let in: " << c.origin_lines;
      continue;
    }
    EXPECT_EQ(r.error().kind, WsErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().text, "disallowed Origin");
    EXPECT_EQ(s.sent, kForbiddenResponse);
    EXPECT_EQ(s.sent.size(), 64u);
    EXPECT_NE(cap.capture.take_err().find("WS refused: disallowed Origin \""), std::string::npos);
  }
}

TEST(WsHandshake, RefusesBeforeLookingForTheKeyAndEscapesTheOrigin) {
  Captured cap;
  ScriptedStream s;
  // No key is sent, so PermissionDenied instead of the missing-key error proves that the Origin
  // check comes first. The value loses its outer spaces before it is printed, while the inner
  // quote, backslash and tab are escaped.
  s.bytes(request("Origin:  http://x\"\\\t.test \r\n"));
  auto r = ws_handshake(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsErrorKind::PermissionDenied);
  EXPECT_EQ(cap.capture.take_err(),
            "WS refused: disallowed Origin \"http://x\\\"\\\\\\t.test\" \u2014 a web page cannot claim a gamepad\n");
}

TEST(WsHandshake, FindsTheKey) {
  struct Case {
    std::string lines;
    std::optional<std::string> key;  // none: "no Sec-WebSocket-Key"
  };
  // The name matches in any letter case but not as the tail of a longer name, and the value is
  // trimmed. An empty value is still a key and gets an answer, whereas a key line without a colon
  // fails the search even though a good line follows.
  const Case cases[] = {
      {"sec-websocket-key:   abc \r\n", "abc"},
      {"Sec-WebSocket-Key:\r\n", ""},
      {"Sec-WebSocket-Key\r\nSec-WebSocket-Key: abc\r\n", std::nullopt},
      {"X-Sec-WebSocket-Key: abc\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedStream s;
    s.bytes(request(c.lines));
    auto r = ws_handshake(s);
    if (c.key) {
      ASSERT_TRUE(r.has_value()) << c.lines;
      EXPECT_EQ(s.sent, ws_accept_response(*c.key));
    } else {
      ASSERT_FALSE(r.has_value()) << c.lines;
      EXPECT_EQ(r.error().text, "no Sec-WebSocket-Key");
      EXPECT_TRUE(s.sent.empty());
    }
  }
}

}  // namespace
}  // namespace corvel::test
