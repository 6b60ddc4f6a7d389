// Answers vyr HELLOs on a thread of its own, so that the key agreement
// (about a millisecond each) never holds the receive thread or the server
// lock while other phones' frames wait. The receive loop queues each HELLO
// it would answer; the worker answers it and hands the result back through
// `answered`, which installs the peer and sends the SERVER_HELLO under the
// server lock. A flood of HELLOs fills the worker's queue, and the HELLOs
// beyond it are dropped; the phones' frames keep flowing meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "crypto/secure_memory.h"
#include "platform/thread.h"
#include "server/vyr_hello.h"

namespace corvel {

inline constexpr std::size_t kMaxPendingHellos = 32;

class HelloWorker {
 public:
  using Answered = std::function<void(AnsweredHello)>;

  // Starts the "vyr-hello" thread. When it cannot start, running() is false
  // and the caller answers HELLOs itself.
  HelloWorker(std::span<const std::uint8_t, 32> psk, SecretSource draw_secret, Answered answered);
  // Ends the thread after the HELLO it is answering, if any; queued ones are
  // dropped.
  ~HelloWorker();
  HelloWorker(const HelloWorker&) = delete;
  HelloWorker& operator=(const HelloWorker&) = delete;

  bool running() const { return thread_.joinable(); }

  // Queues a HELLO; false, and the HELLO dropped, while kMaxPendingHellos
  // wait already. established_at_arrival goes into its answer unchanged.
  bool submit(std::span<const std::uint8_t> hello, const SocketAddress& source,
              const std::optional<ArrivalInfo>& arrival, std::optional<Instant> established_at_arrival);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  JoinableThread thread_;
};

}  // namespace corvel
