// A byte source for the WebSocket code: hands out scripted bytes (no more
// than each receive asks for), scripted failures, then the end of the stream;
// records every receive size and every byte sent.
#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "usb/ws_io.h"

namespace corvel::test {

// A receive time-out as the platform reports it.
inline OsError timeout_error() {
#ifdef _WIN32
  return OsError{10060};  // WSAETIMEDOUT
#else
  return OsError{EAGAIN};
#endif
}

class ScriptedStream final : public WsStream {
 public:
  ScriptedStream& bytes(std::string b) {
    steps_.emplace_back(std::move(b));
    return *this;
  }
  ScriptedStream& fail(OsError e) {
    steps_.emplace_back(e);
    return *this;
  }

  std::expected<std::size_t, OsError> recv(std::span<std::uint8_t> data) override {
    recv_sizes.push_back(data.size());
    while (!steps_.empty()) {
      auto& step = steps_.front();
      if (auto* e = std::get_if<OsError>(&step)) {
        const OsError error = *e;
        steps_.pop_front();
        return std::unexpected(error);
      }
      auto& b = std::get<std::string>(step);
      if (b.empty()) {
        steps_.pop_front();
        continue;
      }
      const std::size_t n = std::min(b.size(), data.size());
      std::memcpy(data.data(), b.data(), n);
      b.erase(0, n);
      consumed += n;
      return n;
    }
    return 0;
  }

  std::expected<std::size_t, OsError> send(std::span<const std::uint8_t> data) override {
    sent.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }

  // Bytes still waiting to be received.
  std::size_t unread() const {
    std::size_t n = 0;
    for (const auto& s : steps_) {
      if (const auto* b = std::get_if<std::string>(&s)) n += b->size();
    }
    return n;
  }

  std::vector<std::size_t> recv_sizes;
  std::size_t consumed = 0;
  std::string sent;

 private:
  std::deque<std::variant<std::string, OsError>> steps_;
};

// A client frame as a phone sends it: FIN, the opcode, MASK, a one-byte
// length and the payload masked with the key.
inline std::string masked_frame(std::uint8_t opcode, const std::string& payload, bool masked = true,
                                std::uint8_t length_override = 0xFF) {
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::uint8_t len = length_override != 0xFF ? length_override : static_cast<std::uint8_t>(payload.size());
  f.push_back(static_cast<char>((masked ? 0x80 : 0) | len));
  if (masked) {
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  } else {
    f += payload;
  }
  return f;
}

}  // namespace corvel::test
