// Plain UDP sockets for the benchmark's phones and its bare echo server, on
// both targets: bound to a loopback address of their own, with a receive
// time-out, and nothing else set.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvel::bench {

// Sockets need the system's network start-up on Windows; call once.
void start_networking();

class BenchSocket {
 public:
  // Bound to ip (host order) and port (0: any); none on failure.
  static std::optional<BenchSocket> bind(std::uint32_t ip, std::uint16_t port,
                                         std::chrono::milliseconds receive_timeout);
  BenchSocket(BenchSocket&& other) noexcept;
  BenchSocket& operator=(BenchSocket&& other) noexcept;
  BenchSocket(const BenchSocket&) = delete;
  BenchSocket& operator=(const BenchSocket&) = delete;
  ~BenchSocket();

  std::uint16_t port() const;
  bool send_to(std::span<const std::uint8_t> data, std::uint32_t ip, std::uint16_t port) const;
  // Bytes received (none on time-out or error); the sender's address (host
  // order) and port when given.
  std::optional<std::size_t> recv(std::span<std::uint8_t> data, std::uint32_t* from_ip = nullptr,
                                  std::uint16_t* from_port = nullptr) const;

 private:
  explicit BenchSocket(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

inline constexpr std::uint32_t kLoopback = 0x7F000001u;

}  // namespace corvel::bench
