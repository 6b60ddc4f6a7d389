// The client frame reader over scripted byte sources (limits, end of stream,
// frames cut by the receive time-out) and over a real loopback socket with a
// peer that pauses longer than the time-out inside a frame; the server frames.
#include <gtest/gtest.h>

#include <thread>

#include "platform/tcp_socket.h"
#include "usb/scripted_stream.h"
#include "usb/ws_frame.h"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

TEST(WsFrameReader, ReadsFramesOfEveryKind) {
  struct Case {
    std::uint8_t opcode;
    std::string payload;
    WsFrameKind kind;
    // When false, the reader must still consume the payload but hands back an empty one.
    bool keeps_payload;
  };
  const Case cases[] = {
      {2, std::string(20, '\x11'), WsFrameKind::Binary, true},
      {2, "", WsFrameKind::Binary, true},
      {2, std::string(96, 'z'), WsFrameKind::Binary, true},
      {9, "ping!", WsFrameKind::Ping, true},
      {10, "pong", WsFrameKind::Pong, false},
      {8, "\x03\xe8", WsFrameKind::Close, false},
      {1, "text", WsFrameKind::Other, false},
      {0, "cont", WsFrameKind::Other, false},
      {15, "", WsFrameKind::Other, false},
  };
  for (const auto& c : cases) {
    ScriptedStream s;
    // The next frame follows: every payload must be consumed exactly.
    s.bytes(masked_frame(c.opcode, c.payload) + masked_frame(2, "next"));
    WsFrameReader reader;
    auto r = reader.read(s);
    // The result has two layers: the outer one holds a frame result or an error, and the inner one
    // is empty when the stream ends at a frame boundary. A frame was read only if both have a
    // value.
    ASSERT_TRUE(r.has_value() && r->has_value()) << int(c.opcode);
    EXPECT_EQ((*r)->kind, c.kind);
    EXPECT_EQ(std::string((*r)->payload.begin(), (*r)->payload.end()), c.keeps_payload ? c.payload : "");
    auto next = reader.read(s);
    ASSERT_TRUE(next.has_value() && next->has_value());
    // Had the first read taken a byte too many or too few, this frame's header would be misread.
    EXPECT_EQ(std::string((*next)->payload.begin(), (*next)->payload.end()), "next");
  }
}

TEST(WsFrameReader, RefusesUnmaskedAndLongFrames) {
  struct Case {
    std::string frame;
    const char* text;
  };
  // The unmasked frame with length 127 breaks both rules and shows that the mask is checked first.
  // 97 is one more than the longest payload accepted above; 126 and 127 announce an extended
  // length, which is refused outright.
  const Case cases[] = {
      {masked_frame(2, std::string(20, 'a'), false), "client frame not masked (RFC 6455 violation)"},
      {masked_frame(2, "", false, 127), "client frame not masked (RFC 6455 violation)"},
      {masked_frame(2, "", true, 97), "frame too large"},
      {masked_frame(2, "", true, 126), "frame too large"},
      {masked_frame(2, "", true, 127), "frame too large"},
  };
  for (const auto& c : cases) {
    ScriptedStream s;
    // With 200 more bytes on offer, a count of two consumed shows that the reader stopped by
    // itself and did not just run out of input.
    s.bytes(c.frame + std::string(200, 'x'));
    WsFrameReader reader;
    auto r = reader.read(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WsErrorKind::InvalidData);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(s.consumed, 2u);  // no extended length or key is read
  }
}

TEST(WsFrameReader, TellsTheEndOfTheStreamAtAFrameBoundaryFromOneInsideAFrame) {
  const std::string frame = masked_frame(2, std::string(20, 'p'));
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    ScriptedStream s;
    s.bytes(frame.substr(0, cut));
    WsFrameReader reader;
    auto r = reader.read(s);
    // With no byte or a single header byte, the end counts as a boundary and gives an empty result
    // without an error. From the second byte on the header is complete, so the rest of the frame
    // is owed and the end is an error.
    if (cut < 2) {
      ASSERT_TRUE(r.has_value()) << cut;
      EXPECT_FALSE(r->has_value()) << cut;
    } else {
      ASSERT_FALSE(r.has_value()) << cut;
      EXPECT_EQ(r.error().kind, WsErrorKind::EndOfStream) << cut;
    }
  }
}

TEST(WsFrameReader, CarriesAFrameCutByTheTimeOutOverToTheNextRead) {
  const std::string payload = "abcdefghijklmnopqrst";
  const std::string frame = masked_frame(2, payload);
  // A time-out after every possible piece: the frame comes out whole once,
  // then the next frame follows in step.
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    ScriptedStream s;
    // With cut = 3, for example, the reader gets the two header bytes and one key byte, then the
    // time-out, and later the other 23 of the 26 bytes.
    s.bytes(frame.substr(0, cut)).fail(timeout_error()).bytes(frame.substr(cut)).bytes(masked_frame(9, "2"));
    WsFrameReader reader;
    auto first = reader.read(s);
    ASSERT_FALSE(first.has_value()) << cut;
    EXPECT_EQ(first.error().kind, WsErrorKind::TimedOut);
    // The bytes received before the time-out stay in the reader, so the same reader object must be
    // used for the next read; a new one would start in the middle of the frame.
    EXPECT_EQ(reader.pending(), cut);
    auto second = reader.read(s);
    ASSERT_TRUE(second.has_value() && second->has_value()) << cut;
    EXPECT_EQ(std::string((*second)->payload.begin(), (*second)->payload.end()), payload);
    // Nothing of a delivered frame may be left over, or the ping that follows would be read out of
    // step.
    EXPECT_EQ(reader.pending(), 0u);
    auto third = reader.read(s);
    ASSERT_TRUE(third.has_value() && third->has_value()) << cut;
    EXPECT_EQ((*third)->kind, WsFrameKind::Ping);
  }
}

TEST(WsFrameReader, ReadsAFrameSentInPiecesWithPausesLongerThanTheTimeOut) {
  auto listener = TcpListener::listen_loopback(0, 4);
  ASSERT_TRUE(listener.has_value());
  auto client = TcpSocket::connect_loopback(*listener->port());
  ASSERT_TRUE(client.has_value());
  auto server = listener->accept();
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(server->set_receive_timeout(250ms).has_value());

  const std::string payload(20, '\x42');
  const std::string frame = masked_frame(2, payload) + masked_frame(2, "tail");
  std::thread peer([&] {
    // Header byte, rest of the header and part of the key, rest of the key
    // and part of the payload, the rest with the next frame.
    std::size_t sent = 0;
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{10}}) {
      (void)client->send(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()) + sent, cut - sent));
      sent = cut;
      std::this_thread::sleep_for(400ms);
    }
    (void)client->send(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()) + 10, frame.size() - 10));
  });
  // A failed assertion below returns from here: the peer is joined first, so
  // the failure stays this test's own.
  struct JoinAtExit {
    std::thread& thread;
    ~JoinAtExit() {
      if (thread.joinable()) thread.join();
    }
  } join_peer{peer};
  SocketStream stream(*server);
  WsFrameReader reader;
  int timeouts = 0;
  std::vector<std::string> got;
  while (got.size() < 2) {
    auto r = reader.read(stream);
    if (!r) {
      ASSERT_EQ(r.error().kind, WsErrorKind::TimedOut) << r.error().text;
      ++timeouts;
      ASSERT_LT(timeouts, 40);
      continue;
    }
    ASSERT_TRUE(r->has_value());
    got.emplace_back((*r)->payload.begin(), (*r)->payload.end());
  }
  peer.join();
  EXPECT_GE(timeouts, 3);
  EXPECT_EQ(got[0], payload);
  EXPECT_EQ(got[1], "tail");
}

TEST(WsServerFrames, HaveTheirLayouts) {
  const AckMessage ack = make_ack(0x0102030405060708ULL);
  const auto a = ws_ack_frame(ack);
  // Two header bytes, three letters and eight bytes of sequence number make 13. The length byte
  // counts what follows the header, so it is 11, or 0x0B.
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a[0], 0x82);
  EXPECT_EQ(a[1], 0x0B);
  EXPECT_EQ(std::string(a.begin() + 2, a.begin() + 5), "ACK");
  // The sequence number goes out lowest byte first: 0x08 at index 5, up to the highest byte, 0x01,
  // at index 12.
  EXPECT_EQ(a[5], 0x08);
  EXPECT_EQ(a[12], 0x01);

  const auto r = ws_rumble_frame(200, 7);
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()),
            (std::vector<std::uint8_t>{0x82, 0x05, 'R', 'M', 'B', 200, 7}));

  const std::uint8_t ping[] = {1, 2, 3};
  // The ping's payload comes back unchanged right after the length byte, with no key between them,
  // since server frames are not masked. An empty ping gives just the two header bytes.
  EXPECT_EQ(ws_pong_frame(ping), (std::vector<std::uint8_t>{0x8A, 3, 1, 2, 3}));
  EXPECT_EQ(ws_pong_frame({}), (std::vector<std::uint8_t>{0x8A, 0}));

  const auto k = ws_keepalive_frame();
  EXPECT_EQ(std::vector<std::uint8_t>(k.begin(), k.end()), (std::vector<std::uint8_t>{0x89, 0x03, 'l', 'n', 'k'}));
}

}  // namespace
}  // namespace corvel::test
