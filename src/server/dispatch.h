// The per-cycle work on the datagrams the receive loop drained: vyr
// handshake messages, then the input frames grouped by phone address into
// one batch each (token rule or decryption first), then device names.
// Runs with the server lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/socket_address.h"
#include "server/batch.h"
#include "server/datagram.h"
#include "server/net.h"
#include "server/server_state.h"
#include "server/vyr.h"
#include "server/hello_worker.h"
#include "server/vyr_hello.h"
#include "util/clock.h"

namespace corvel {

struct HandshakeEntry {
  std::vector<std::uint8_t> bytes;
  SocketAddress source;
  std::optional<ArrivalInfo> arrival;
};

struct InputEntry {
  SocketAddress source;
  std::uint8_t length = 0;  // 20 or 41
  std::array<std::uint8_t, kVyrDataSize> bytes{};  // zero-padded to 41
  std::optional<ArrivalInfo> arrival;
};

struct DeviceNameEntry {
  std::string ip;
  std::array<std::uint8_t, kDeviceNameSize> bytes{};
};

inline constexpr std::size_t kMaxInputQueue = 256;
// A HELLO costs a key agreement and device names are cosmetic: a cycle keeps
// only this many of each, so a flood cannot hold the server lock for long or
// grow the queues without bound. CONFIRMs (one HMAC each, nothing without a
// peer) have a bound of their own, so that a flood of HELLOs cannot push a
// phone's CONFIRM out.
inline constexpr std::size_t kMaxHelloQueue = 32;
inline constexpr std::size_t kMaxConfirmQueue = 256;
inline constexpr std::size_t kMaxDeviceNameQueue = 64;
// At most this many vyr peers are kept: a new address beyond it replaces a
// peer that never became established first (a HELLO from a spoofed address
// never does), then the one idle longest; so HELLOs from many addresses can
// neither grow the map without bound nor push out a paired phone.
inline constexpr std::size_t kMaxVyrPeers = 256;

// The three queues of one receive cycle, their storage kept between cycles.
struct DatagramQueues {
  DatagramQueues() {
    input.reserve(kMaxInputQueue);
    batch_firsts.reserve(kMaxInputQueue);
    batch_frames.reserve(kMaxInputQueue);
    input_sources_.reserve(kMaxInputQueue);
  }
  std::vector<HandshakeEntry> handshake;
  std::vector<InputEntry> input;
  std::vector<DeviceNameEntry> device_names;
  // Storage the dispatch reuses for each source's batch, so that a batch
  // costs no allocation.
  std::vector<std::size_t> batch_firsts;
  std::vector<InputFrame> batch_frames;

  void clear() {
    handshake.clear();
    input.clear();
    device_names.clear();
    hellos_ = confirms_ = 0;
    input_sources_.clear();
  }
  // Sorts one received datagram into its queue by its class. At most 256
  // input entries are kept; when full, the oldest entry of the source
  // holding the most entries goes (the arriving source's own oldest when it
  // is among those), so a source sending at its normal rate keeps its frames
  // however much other addresses send. HELLOs, CONFIRMs and device names
  // beyond their bounds are dropped.
  void add(std::span<const std::uint8_t> datagram, const SocketAddress& source,
           const std::optional<ArrivalInfo>& arrival);

 private:
  struct SourceCount {
    SocketAddress source;
    std::size_t count = 0;
  };
  std::size_t hellos_ = 0;
  std::size_t confirms_ = 0;
  // The input entries per source address, in order of first appearance.
  std::vector<SourceCount> input_sources_;
  void add_input(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                 const std::optional<ArrivalInfo>& arrival);
};

// Sends one reply datagram from the arrival address; failures are the
// caller's to ignore. Replies are sent with the server lock held, in the
// order their batches ran: a UDP send never waits for the phone (the
// socket's buffer takes the datagram or the send fails at once). The
// bridge differs on purpose: its writes go to a TCP stream that can wait
// out its send time-out on a slow peer, so it writes after releasing the
// lock.
using ReplySender = std::function<void(std::span<const std::uint8_t> payload, const SocketAddress& peer,
                                       const std::optional<ArrivalInfo>& arrival)>;

// The token rule for a cleartext frame from ip.
bool token_accepted(std::uint32_t token, const std::string& ip, const ServerSettings& settings);

// Drops one peer to make room for a new address (its secrets are wiped): a
// peer that is not established first, then one whose address has no
// session; the one idle longest among those.
void evict_peer_for_new_address(InputServer& server);

// Whether the address has a live encrypted session, which a stray HELLO
// must not reset. A HELLO is judged by this when it arrives, against the
// sessions as they stand before the cycle's inputs.
bool has_live_encrypted_session(const InputServer& server, const std::string& ip);

// When the address's peer is ESTABLISHED, when that peer was made.
std::optional<Instant> established_peer_made(const InputServer& server, const std::string& ip);

// Installs an answered HELLO's peer (the address's older peer is wiped) and
// sends its SERVER_HELLO, or prints why there is none; the server lock is
// held. The HELLO was judged when it arrived: a session that came back
// while it was being answered on the peer that was established then (the
// phone's stale DATA right behind its HELLO, under the keys it is
// replacing) does not drop the answer, just as it would not have in the
// cycle the HELLO came in, whose handshakes go before its inputs. A
// handshake that ended after the HELLO came (the phone repeated its HELLO
// and confirmed the first answer) and whose session is live keeps its peer,
// and the late answer is dropped.
void install_answered_hello(InputServer& server, AnsweredHello answered, const ReplySender& send, Instant now);

// HELLOs go to the worker when one is given and running (their answer
// follows from its thread); without one (nullptr) they are answered here.
void dispatch_handshakes(InputServer& server, const std::vector<HandshakeEntry>& queue, const ReplySender& send,
                         const SecretSource& draw_secret, Instant cycle_time, HelloWorker* worker);

void dispatch_inputs(InputServer& server, DatagramQueues& queues, const ReplySender& send, Instant cycle_time,
                     std::size_t drained, bool verbose);

void dispatch_device_names(InputServer& server, const std::vector<DeviceNameEntry>& queue, Instant cycle_time);

// Handshakes, then inputs, then device names. HELLOs go to the worker when
// one is given (not nullptr) and running.
void dispatch_queues(InputServer& server, DatagramQueues& queues, const ReplySender& send,
                     const SecretSource& draw_secret, Instant cycle_time, std::size_t drained, bool verbose,
                     HelloWorker* hello_worker);

}  // namespace corvel
