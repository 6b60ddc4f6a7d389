// Datagram classification, the input-frame decoding and the per-cycle
// queues. The input is a run of datagrams, each as a 16-bit little-endian
// length (taken modulo 2049), one byte choosing the sender, then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "server/datagram.h"
#include "server/dispatch.h"

using namespace corvel;

namespace {

// Checks what each class implies about size and leading bytes, not the reverse. A class may hold
// only datagrams that meet its conditions.
void check_class(std::span<const std::uint8_t> d) {
  const DatagramClass c = classify_datagram(d);
  const std::size_t n = d.size();
  switch (c) {
    case DatagramClass::Handshake:
      FUZZ_CHECK(n >= 33 && d[0] >= 0xE1 && d[0] <= 0xE3);
      break;
    case DatagramClass::DeviceName:
      FUZZ_CHECK(n == kDeviceNameSize && std::memcmp(d.data(), "KVN", 3) == 0);
      break;
    case DatagramClass::Input:
      FUZZ_CHECK(n == kInputFrameSize || n == kVyrDataSize);
      // Only the vyr data size rules out first bytes 0xE1 and 0xE3; a cleartext frame may begin
      // with any byte.
      FUZZ_CHECK(n == kInputFrameSize || d[0] != 0xE1 && d[0] != 0xE3);
      break;
    case DatagramClass::Dropped:
      FUZZ_CHECK(n != kInputFrameSize);
      break;
  }
  if (n == kInputFrameSize) {
    const auto frame = decode_input_frame(std::span<const std::uint8_t, kInputFrameSize>(d.data(), kInputFrameSize));
    const auto again = encode_input_frame(frame);
    // Any bytes of the right size must survive decoding and encoding unchanged, so the decoder may
    // not drop or normalise a field.
    FUZZ_CHECK(std::equal(again.begin(), again.end(), d.begin()));
    FUZZ_CHECK(decode_input_frame(again) == frame);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  // One set of queues takes the whole run and is never drained, so the counters below are totals
  // for the input and predict when each bound is reached.
  DatagramQueues queues;
  std::vector<std::uint8_t> last_input;
  std::size_t inputs_added = 0;
  std::size_t hellos_added = 0;
  std::size_t confirms_added = 0;
  while (rest.size() >= 3) {
    // The bytes 00 08 ask for 2048 bytes, the largest datagram; 01 08 ask for 2049, which wraps to
    // an empty one.
    const std::size_t want = (rest[0] | rest[1] << 8) % (kMaxDatagram + 1);
    const std::uint8_t sender = rest[2];
    rest = rest.subspan(3);
    // Lengths past the input's end repeat the bytes, so that a short input
    // still reaches the 2048-byte datagrams and floods of one datagram.
    std::vector<std::uint8_t> d(want);
    // With three bytes "abc" left and eight wanted, the datagram is "abcabcab". With nothing left
    // it counts up from 0, starting again after 255.
    for (std::size_t i = 0; i < want; ++i) d[i] = rest.empty() ? std::uint8_t(i) : rest[i % rest.size()];
    rest = rest.subspan(std::min(want, rest.size()));

    check_class(d);
    const DatagramClass c = classify_datagram(d);
    const SocketAddress source = SocketAddress::v4({192, 168, 1, sender}, static_cast<std::uint16_t>(4000 + sender));
    // Odd senders come with arrival information and even ones without, so both forms pass through
    // the queues.
    const std::optional<ArrivalInfo> arrival =
        sender & 1 ? std::optional<ArrivalInfo>(ArrivalInfo{{192, 168, 1, 2}, sender}) : std::nullopt;
    // A flood of the same datagram, as a drain of one cycle would see it.
    const std::size_t copies = sender >= 0xF0 ? 300 : 1;
    for (std::size_t k = 0; k < copies; ++k) {
      const std::size_t before_hs = queues.handshake.size();
      const std::size_t before_names = queues.device_names.size();
      const std::size_t before_input = queues.input.size();
      queues.add(d, source, arrival);
      FUZZ_CHECK(queues.input.size() <= kMaxInputQueue);
      FUZZ_CHECK(queues.handshake.size() <= kMaxHelloQueue + kMaxConfirmQueue);
      FUZZ_CHECK(queues.device_names.size() <= kMaxDeviceNameQueue);
      switch (c) {
        case DatagramClass::Input: {
          ++inputs_added;
          // A full input queue still takes the new datagram: the size stays at the bound while the
          // newest entry is at the back.
          FUZZ_CHECK(queues.input.size() == std::min(inputs_added, kMaxInputQueue));
          const InputEntry& e = queues.input.back();
          FUZZ_CHECK(e.length == d.size() && e.source == source && e.arrival == arrival);
          FUZZ_CHECK(std::equal(d.begin(), d.end(), e.bytes.begin()));
          // The part of the fixed buffer beyond the length must be zero, so no bytes of another
          // datagram show through.
          FUZZ_CHECK(std::all_of(e.bytes.begin() + e.length, e.bytes.end(), [](std::uint8_t b) { return b == 0; }));
          break;
        }
        case DatagramClass::Handshake: {
          FUZZ_CHECK(queues.input.size() == before_input && queues.device_names.size() == before_names);
          // HELLOs and CONFIRMs each within their own bound; nothing else is kept.
          const bool hello = d[0] == kVyrHelloType;
          const bool confirm = d[0] == kVyrConfirmType;
          // Unlike input, a handshake that arrives at a full bound is refused and the earlier ones
          // stay. HELLOs and CONFIRMs are counted apart, so a flood of one cannot use up the room
          // of the other.
          const bool kept = (hello && hellos_added < kMaxHelloQueue) || (confirm && confirms_added < kMaxConfirmQueue);
          FUZZ_CHECK(queues.handshake.size() == before_hs + (kept ? 1 : 0));
          if (kept) {
            FUZZ_CHECK(queues.handshake.back().bytes == d);
            ++(hello ? hellos_added : confirms_added);
          }
          break;
        }
        case DatagramClass::DeviceName:
          FUZZ_CHECK(queues.input.size() == before_input && queues.handshake.size() == before_hs);
          // Contents are compared only while there was room; once the queue is full, just its
          // bound is checked. The entry names the sender by IP text, without the port.
          if (before_names < kMaxDeviceNameQueue) {
            FUZZ_CHECK(std::equal(d.begin(), d.end(), queues.device_names.back().bytes.begin()));
            FUZZ_CHECK(queues.device_names.back().ip == source.ip_text());
          }
          break;
        case DatagramClass::Dropped:
          FUZZ_CHECK(queues.input.size() == before_input && queues.handshake.size() == before_hs &&
                     queues.device_names.size() == before_names);
          break;
      }
    }
  }
  return 0;
}
