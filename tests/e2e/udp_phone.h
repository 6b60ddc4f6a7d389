// A test-side phone: a UDP socket on a loopback address that sends frames
// to the server and reads its replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::test {

class UdpPhone {
 public:
  // Binds a UDP socket on the given local loopback address, any port.
  explicit UdpPhone(const std::string& local_ip = "127.0.0.1");
  ~UdpPhone();
  UdpPhone(const UdpPhone&) = delete;
  UdpPhone& operator=(const UdpPhone&) = delete;

  bool ok() const { return ok_; }
  unsigned short local_port() const;

  void send(unsigned short server_port, const std::vector<std::uint8_t>& bytes,
            const std::string& server_ip = "127.0.0.1");
  // The next datagram, or none after the timeout.
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Reads until a datagram of that size with that 3-byte tag (empty: any)
  // arrives; others are skipped.
  std::optional<std::vector<std::uint8_t>> recv_tagged(const std::string& tag,
                                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Everything that arrives within the time.
  std::vector<std::vector<std::uint8_t>> drain(std::chrono::milliseconds within);

 private:
  friend bool loopback_aliases_work();
  std::intptr_t sock_ = -1;
  bool ok_ = false;
};

// Whether datagrams sent from a socket bound to 127.0.0.2 leave with that
// source address (Wine sends them from 127.0.0.1).
bool loopback_aliases_work();

// A 20-byte cleartext frame.
std::vector<std::uint8_t> cleartext_frame(std::uint64_t seq, std::uint16_t buttons, std::uint32_t token,
                                          std::uint8_t lt = 0, std::uint8_t rt = 0);
// The 64-bit sequence number of an 11-byte ACK.
std::uint64_t ack_seq(const std::vector<std::uint8_t>& ack);
// A 48-byte device-name packet.
std::vector<std::uint8_t> device_name_packet(const std::string& name);

}  // namespace corvel::test
