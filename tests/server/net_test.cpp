/*
 * Hand-built bytes, texts and tables go first through the pure helpers: find_arrival over control
 * data, the address and name converters, the adapter table functions and the growing buffer. The
 * later tests use two real UDP sockets on loopback. There enable_arrival_pinning gives a handle,
 * recv_datagram uses it to report the sender and the arrival, and send_reply takes handle, sender
 * and arrival back to choose the source address. Adapter lists reach send_reply through a
 * callback, so a test can supply invented interfaces and count the lookups.
 */
#include "server/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "util/growing_buffer.h"

namespace corvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ip = std::array<std::uint8_t, 4>;

// ---- control data ---------------------------------------------------------

// Appends one control message (16-byte header, then the record) padded to a
// multiple of 8, with the header's length field set to `len`.
void add_message(Bytes& control, std::uint64_t len, std::int32_t level, std::int32_t type, const Bytes& record) {
  // The length field is written exactly as passed and is not checked against the record, so a test
  // can state a false one. Messages start on a multiple of 8 because the one before was padded: a
  // 1-byte record makes 17 bytes and is filled up to 24.
  const std::size_t start = control.size();
  control.resize(start + 16);
  // The pointer is taken after the resize, which may have moved the storage. Copying with memcpy
  // writes the fields in the machine's own byte order, as the system would leave them.
  std::memcpy(control.data() + start, &len, 8);
  std::memcpy(control.data() + start + 8, &level, 4);
  std::memcpy(control.data() + start + 12, &type, 4);
  control.insert(control.end(), record.begin(), record.end());
  while (control.size() % 8 != 0) control.push_back(0);
}

// Address first, interface index at offset 4: 8 bytes, so a whole message is 16 + 8 = 24 long.
Bytes windows_record(Ip addr, std::uint32_t if_index) {
  Bytes r(addr.begin(), addr.end());
  r.resize(8);
  std::memcpy(r.data() + 4, &if_index, 4);
  return r;
}

// struct in_pktinfo: ipi_ifindex, ipi_spec_dst, ipi_addr.
Bytes linux_record(Ip addr, Ip spec_dst, std::uint32_t if_index) {
  // The index comes first here and the address last, at offset 8, giving a message of 16 + 12 = 28
  // bytes. The caller passes different values for the two addresses, so that a read from offset 4
  // shows up as a wrong result.
  Bytes r(12);
  std::memcpy(r.data(), &if_index, 4);
  std::memcpy(r.data() + 4, spec_dst.data(), 4);
  std::memcpy(r.data() + 8, addr.data(), 4);
  return r;
}

// Passes the full buffer size as the control length. Tests about a length that disagrees with the
// buffer call find_arrival directly.
std::optional<ArrivalInfo> walk(const Bytes& control, const PktinfoLayout& layout) {
  return find_arrival(control, control.size(), layout);
}

TEST(FindArrival, ReadsThePacketInfoOfEitherLayout) {
  Bytes win;
  add_message(win, 24, 0, 19, windows_record({192, 168, 1, 20}, 7));
  EXPECT_EQ(walk(win, kWindowsPktinfoLayout), (ArrivalInfo{{192, 168, 1, 20}, 7}));

  Bytes lin;
  // The length says 28 while the padded buffer holds 32 bytes, so trailing padding after the last
  // message must be accepted.
  add_message(lin, 28, 0, 8, linux_record({10, 0, 0, 5}, {10, 0, 0, 9}, 3));
  // The destination address, not the spec_dst field.
  EXPECT_EQ(walk(lin, kLinuxPktinfoLayout), (ArrivalInfo{{10, 0, 0, 5}, 3}));
  // Each layout's type is its own.
  EXPECT_EQ(walk(win, kLinuxPktinfoLayout), std::nullopt);
  // The Windows message carries type 19 and the Linux one type 8, both at level 0, so the type
  // alone keeps one layout from reading the other's bytes in the wrong order.
  EXPECT_EQ(walk(lin, kWindowsPktinfoLayout), std::nullopt);
}

TEST(FindArrival, SkipsOtherMessagesByTheirRoundedLength) {
  // The four messages start at offsets 0, 24, 48 and 72. Stepping by the raw length 17 would land
  // inside the padding of the first message and misread everything after it.
  Bytes control;
  add_message(control, 17, 0, 1, Bytes{0xB8});                           // IP_TOS: 17 -> 24
  add_message(control, 24, 41, 19, windows_record({1, 1, 1, 1}, 1));      // other level, same type
  // Level and type fit, but 4 record bytes cannot hold both address and index. The message is
  // passed over and the walk goes on, again by the rounded length: 20 becomes 24.
  add_message(control, 20, 0, 19, Bytes(4, 0));                           // too short a record
  add_message(control, 24, 0, 19, windows_record({172, 16, 0, 2}, 12));
  EXPECT_EQ(walk(control, kWindowsPktinfoLayout), (ArrivalInfo{{172, 16, 0, 2}, 12}));
}

TEST(FindArrival, BadControlDataGivesNoArrival) {
  Bytes good;
  add_message(good, 24, 0, 19, windows_record({192, 168, 1, 20}, 7));

  // Control length shorter than the message.
  EXPECT_EQ(find_arrival(good, 20, kWindowsPktinfoLayout), std::nullopt);
  // 20 bytes hold a header but cut the 24-byte message short. 15 bytes do not even hold the
  // header, whose fields must then not be read.
  EXPECT_EQ(find_arrival(good, 15, kWindowsPktinfoLayout), std::nullopt);
  EXPECT_EQ(find_arrival(good, 0, kWindowsPktinfoLayout), std::nullopt);
  // A written length beyond the buffer is cut to the buffer.
  EXPECT_EQ(find_arrival(good, 1000, kWindowsPktinfoLayout), (ArrivalInfo{{192, 168, 1, 20}, 7}));
  // Here the buffer really ends after 20 bytes. The stated 1000 is cut to 20, which is less than
  // the message's 24, so nothing is found.
  EXPECT_EQ(find_arrival(std::span(good).first(20), 1000, kWindowsPktinfoLayout), std::nullopt);

  // A length below the 16-byte header cannot be a real message, and a length of 0 would leave the
  // walk standing on the same spot for ever. The walk ends there, even though a well-formed
  // message follows at offset 24.
  for (std::uint64_t len : {std::uint64_t{0}, std::uint64_t{8}, std::uint64_t{15}}) {
    Bytes control;
    add_message(control, len, 0, 1, Bytes(8, 0));
    add_message(control, 24, 0, 19, windows_record({192, 168, 1, 20}, 7));
    EXPECT_EQ(walk(control, kWindowsPktinfoLayout), std::nullopt) << "len " << len;
  }
  // 25 is one byte more than the buffer holds. The two largest values test the rounding: adding 7
  // to ~0 - 6 wraps to exactly 0, and adding 7 to ~0 wraps to 6, so a check made after rounding
  // would let them through.
  for (std::uint64_t len : {std::uint64_t{25}, std::uint64_t{1000}, ~std::uint64_t{0}, ~std::uint64_t{0} - 6}) {
    Bytes control;
    add_message(control, len, 0, 19, windows_record({192, 168, 1, 20}, 7));
    EXPECT_EQ(walk(control, kWindowsPktinfoLayout), std::nullopt) << "len " << len;
  }
}

TEST(FindArrival, BroadcastAndMulticastDestinationsGiveTheAnyAddress) {
  // A last octet of 255 counts as broadcast without looking at any prefix, and a first octet from
  // 224 to 239 as multicast. 223, 240 and a last octet of 254 sit just outside these ranges and
  // keep their address.
  const struct {
    Ip destination;
    Ip local;
  } cases[] = {
      {{255, 255, 255, 255}, {0, 0, 0, 0}}, {{192, 168, 1, 255}, {0, 0, 0, 0}}, {{10, 0, 0, 255}, {0, 0, 0, 0}},
      {{224, 0, 0, 1}, {0, 0, 0, 0}},       {{239, 255, 255, 250}, {0, 0, 0, 0}},
      {{223, 1, 2, 3}, {223, 1, 2, 3}},     {{240, 0, 0, 1}, {240, 0, 0, 1}},  {{192, 168, 1, 254}, {192, 168, 1, 254}},
  };
  // The interface index 4 survives in each case. With the address replaced by zeros it is what
  // send_reply has left to find a source address by.
  for (const auto& c : cases) {
    Bytes control;
    add_message(control, 24, 0, 19, windows_record(c.destination, 4));
    EXPECT_EQ(walk(control, kWindowsPktinfoLayout), (ArrivalInfo{c.local, 4}))
        << int(c.destination[0]) << "." << int(c.destination[3]);
  }
}

// ---- texts and numbers ----------------------------------------------------

TEST(ParseIpv4, Table) {
  // The first part is the highest byte: 10 * 2^24 + 7 = 167772167. A part may have one plus sign
  // and extra zeros, and it is read as decimal, so 010 is ten and not an octal eight. 4294967297
  // is 2^32 + 1 and would pass as 1 if the sum were kept in 32 bits without an overflow check.
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
  } cases[] = {
      {"10.0.0.7", 167772167u},
      {"010.000.0.7", 167772167u},
      {"+10.0.0.7", 167772167u},
      {"+10.+0.+0.+7", 167772167u},
      {"0000000255.255.255.255", 0xFFFFFFFFu},
      {"0.0.0.0", 0u},
      {"192.168.1.20", 0xC0A80114u},
      {"10.0.0", std::nullopt},
      {"10.0.0.7.1", std::nullopt},
      {"10..0.7", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"-1.0.0.1", std::nullopt},
      {"+.0.0.1", std::nullopt},
      {"++1.0.0.1", std::nullopt},
      {"1.0.0.1.", std::nullopt},
      {".1.0.0.1", std::nullopt},
      {"1.0.0.1 ", std::nullopt},
      {"1.0.0.4294967297", std::nullopt},
      {"1.0.0.99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {"1.2.3.a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.value) << c.text;
}

// The limit of 512 counts UTF-16 units of the input, not bytes of the UTF-8 output. A null pointer
// gives the same empty text as an empty name.
TEST(WideNameToText, ConvertsWithReplacementAndTheLengthLimit) {
  EXPECT_EQ(wide_name_to_text(nullptr), "");
  EXPECT_EQ(wide_name_to_text(u""), "");
  EXPECT_EQ(wide_name_to_text(u"Wi-Fi 2"), "Wi-Fi 2");
  EXPECT_EQ(wide_name_to_text(u"Ethernet\u00e9\u2014"), "Ethernet\xC3\xA9\xE2\x80\x94");
  // A pair is one code point.
  const char16_t pair[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, the letter b would become part of the last escape. The same holds for the A in the next
  // case.
  EXPECT_EQ(wide_name_to_text(pair), "a\xF0\x9F\x98\x80" "b");
  // A high surrogate before a non-surrogate: U+FFFD, then the unit itself.
  const char16_t high_then_letter[] = {0xD83D, u'A', 0};
  EXPECT_EQ(wide_name_to_text(high_then_letter), "\xEF\xBF\xBD" "A");
  // The first high surrogate is replaced without consuming the second one, which still pairs with
  // the low surrogate after it. A converter that skipped two units on a bad pair would lose the
  // valid character.
  const char16_t two_highs[] = {0xD83D, 0xD83D, 0xDE00, 0};
  EXPECT_EQ(wide_name_to_text(two_highs), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
  const char16_t lone_low[] = {u'x', 0xDE00, 0};
  EXPECT_EQ(wide_name_to_text(lone_low), "x\xEF\xBF\xBD");
  const char16_t high_at_end[] = {u'x', 0xD83D, 0};
  EXPECT_EQ(wide_name_to_text(high_at_end), "x\xEF\xBF\xBD");

  // 600 units: the first 512 are taken.
  std::u16string long_name(600, u'n');
  EXPECT_EQ(wide_name_to_text(long_name.c_str()), std::string(512, 'n'));
  // A pair split by the limit leaves an unpaired high surrogate.
  std::u16string split(511, u'n');
  // This high surrogate is unit 512, the last one taken, and its partner is unit 513. The limit
  // therefore drops the low half and the tail, and the remaining half turns into one U+FFFD.
  split += char16_t(0xD83D);
  split += char16_t(0xDE00);
  split += u"tail";
  EXPECT_EQ(wide_name_to_text(split.c_str()), std::string(511, 'n') + "\xEF\xBF\xBD");
  // The limit is not a read past the terminator: 512 units exactly.
  std::u16string exact(512, u'e');
  // The terminator sits at index 512, one past the last unit taken, so both stop conditions meet
  // here and no character may be lost or added.
  EXPECT_EQ(wide_name_to_text(exact.c_str()), std::string(512, 'e'));
}

// ---- adapters ---------------------------------------------------------------

RawUnicastAddress v4(Ip ip, std::uint8_t prefix) { return RawUnicastAddress{true, true, ip, prefix}; }

// Each usable IPv4 entry becomes one row with its adapter's name, index and driver, in the order
// of the input. An adapter without such entries gives no row at all.
TEST(AdaptersFromRaw, NamesAddressesAndPrefixes) {
  std::vector<RawAdapter> raw(4);
  raw[0].description = u"Intel(R) Wi-Fi 6 AX201";
  raw[0].friendly_name = u"Wi-Fi";
  raw[0].if_index = 12;
  // The default entry and the one with its second flag unset produce no row. Prefixes above 32,
  // here 33 and 255, are stored as 0, while 32 itself is kept.
  raw[0].unicast = {v4({192, 168, 1, 20}, 24), RawUnicastAddress{}, RawUnicastAddress{true, false, {}, 64},
                    v4({10, 0, 0, 7}, 0), v4({10, 0, 0, 8}, 33), v4({10, 0, 0, 9}, 32), v4({10, 0, 0, 10}, 255)};
  // An empty description does not count as a name, so the friendly name is used instead.
  raw[1].description = u"";
  raw[1].friendly_name = u"Ethernet 3";
  raw[1].if_index = 5;
  raw[1].unicast = {v4({172, 16, 0, 1}, 16)};
  raw[1].driver = "cdc_ether";
  // An adapter without any name still gives its row, with an empty name, since the address and
  // index remain usable.
  raw[2].if_index = 9;  // neither name
  raw[2].unicast = {v4({1, 2, 3, 4}, 1)};
  raw[3].description = u"No IPv4";
  raw[3].if_index = 4;

  const std::vector<AdapterAddress> expected{
      {"Intel(R) Wi-Fi 6 AX201", "192.168.1.20", 24, 12}, {"Intel(R) Wi-Fi 6 AX201", "10.0.0.7", 0, 12},
      {"Intel(R) Wi-Fi 6 AX201", "10.0.0.8", 0, 12},      {"Intel(R) Wi-Fi 6 AX201", "10.0.0.9", 32, 12},
      {"Intel(R) Wi-Fi 6 AX201", "10.0.0.10", 0, 12},     {"Ethernet 3", "172.16.0.1", 16, 5, "cdc_ether"},
      {"", "1.2.3.4", 1, 9},
  };
  EXPECT_EQ(adapters_from_raw(raw), expected);
}

TEST(InterfaceIpv4, PrefersTheAddressInThePeersSubnet) {
  // Interface 7 has several rows, and interface 3 has one that lies in the same /24 as the first
  // peer. The index must therefore filter the rows before subnets are compared.
  const std::vector<AdapterAddress> adapters{
      {"other", "192.168.1.99", 24, 3},   {"wifi", "10.1.0.5", 16, 7},     {"wifi", "bad", 24, 7},
      {"wifi", "192.168.7.2", 0, 7},      {"wifi", "192.168.1.20", 24, 7}, {"wifi", "172.20.0.3", 32, 7},
      {"eth", "010.0.0.1", 8, 8},          {"eth", "+10.0.0.2", 8, 9},
  };
  const struct {
    std::uint32_t if_index;
    Ip peer;
    std::optional<Ip> expected;
  } cases[] = {
      {7, {192, 168, 1, 50}, Ip{192, 168, 1, 20}},  // same /24, not the other interface's
      {7, {10, 1, 200, 1}, Ip{10, 1, 0, 5}},        // same /16
      {7, {192, 168, 7, 9}, Ip{10, 1, 0, 5}},       // prefix 0 never matches: the first address
      {7, {8, 8, 8, 8}, Ip{10, 1, 0, 5}},           // no subnet matches: the first address
      {7, {172, 20, 0, 3}, Ip{172, 20, 0, 3}},      // /32: equal numbers
      {7, {172, 20, 0, 4}, Ip{10, 1, 0, 5}},
      {3, {1, 1, 1, 1}, Ip{192, 168, 1, 99}},
      {8, {10, 9, 9, 9}, Ip{10, 0, 0, 1}},          // leading zeros match and parse
      {9, {10, 9, 9, 9}, std::nullopt},             // chosen text fails the strict parse
      {4, {192, 168, 1, 50}, std::nullopt},         // unknown interface
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interface_ipv4(adapters, c.if_index, c.peer), c.expected) << c.if_index << " " << int(c.peer[0]);
  }
  // Without adapters there is no first address to fall back on, so the result is empty.
  EXPECT_EQ(interface_ipv4({}, 7, {192, 168, 1, 50}), std::nullopt);
}

TEST(DescribeLinuxInterface, NamesTheDriver) {
  // An empty driver name leaves out the brackets as well.
  EXPECT_EQ(describe_linux_interface("lo", ""), "lo");
  EXPECT_EQ(describe_linux_interface("eth0", "virtio_net"), "eth0 (virtio_net)");
  EXPECT_EQ(describe_linux_interface("usb0", "rndis_host"), "usb0 (rndis_host)");
  EXPECT_EQ(describe_linux_interface("usb1", "cdc_ether"), "usb1 (cdc_ether)");
}

TEST(NetmaskPrefixLength, CountsLeadingOnes) {
  EXPECT_EQ(netmask_prefix_length({255, 0, 0, 0}), 8);
  EXPECT_EQ(netmask_prefix_length({255, 255, 255, 0}), 24);
  // 240 is 11110000 in binary, so the count is 8 + 8 + 4 = 20.
  EXPECT_EQ(netmask_prefix_length({255, 255, 240, 0}), 20);
  EXPECT_EQ(netmask_prefix_length({255, 255, 255, 255}), 32);
  EXPECT_EQ(netmask_prefix_length({0, 0, 0, 0}), 0);
  // Counting stops at the first zero bit. The second 255 lies behind a gap and does not add to the
  // 8.
  EXPECT_EQ(netmask_prefix_length({255, 0, 255, 0}), 8);
}

// The callback reports done, failed, or the size it wants next. The arguments before it are the
// first size and the highest number of calls, the first call included.
TEST(FillGrowingBuffer, GrowsAtMostUntilTheCallLimit) {
  std::vector<std::size_t> sizes;
  auto overflow_twice = [&](std::vector<std::uint8_t>& buffer) {
    sizes.push_back(buffer.size());
    for (std::uint8_t b : buffer) EXPECT_EQ(b, 0);
    // The size asked for becomes the size of the next buffer: after call one it is 16384 + 100,
    // after call two 16384 + 200. The third call accepts, just within the limit.
    if (sizes.size() < 3) return FillResult::grow(16384 + sizes.size() * 100);
    buffer[0] = 42;
    return FillResult::done();
  };
  const auto filled = fill_growing_buffer(16384, 3, overflow_twice);
  ASSERT_TRUE(filled);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16484, 16584}));
  EXPECT_EQ(filled->size(), 16584u);
  EXPECT_EQ((*filled)[0], 42);

  // A callback that keeps asking for more is given up after the third call, so a table that keeps
  // growing cannot hold the caller in a loop.
  int calls = 0;
  auto always_overflow = [&](std::vector<std::uint8_t>&) { return ++calls, FillResult::grow(20000); };
  EXPECT_FALSE(fill_growing_buffer(16384, 3, always_overflow));
  EXPECT_EQ(calls, 3);

  // A failure is final: growing would not help, so there is no second call.
  calls = 0;
  auto fails = [&](std::vector<std::uint8_t>&) { return ++calls, FillResult::failed(); };
  EXPECT_FALSE(fill_growing_buffer(16384, 3, fails));
  EXPECT_EQ(calls, 1);
}

// ---- real sockets on loopback -----------------------------------------------

constexpr Ip kLoopback{127, 0, 0, 1};

std::uint32_t loopback_if_index() {
  for (const AdapterAddress& a : list_adapters()) {
    if (a.ip == "127.0.0.1") return a.if_index;
  }
  return 0;
}

// Two sockets in one process play the two sides. Both are made anew for each test, so options set
// on them and datagrams left in their queues do not reach the next test.
struct Loopback : ::testing::Test {
  UdpSocket server;
  UdpSocket phone;
  SocketAddress server_address;
  SocketAddress phone_address;
  std::array<std::uint8_t, 2048> buffer{};

  void SetUp() override {
    // Port 0 lets the system pick a free port, which keeps parallel runs apart. The real ports are
    // therefore read back from the sockets further down.
    auto s = UdpSocket::bind_udp(0);
    auto p = UdpSocket::bind_udp(0);
    ASSERT_TRUE(s && p);
    server = std::move(*s);
    phone = std::move(*p);
    // The timeouts turn a lost datagram into a failed check after two seconds instead of a test
    // that hangs.
    ASSERT_TRUE(server.set_receive_timeout(std::chrono::milliseconds(2000)));
    ASSERT_TRUE(phone.set_receive_timeout(std::chrono::milliseconds(2000)));
    server_address = SocketAddress::v4(kLoopback, server.local_address()->port);
    phone_address = SocketAddress::v4(kLoopback, phone.local_address()->port);
  }

  // A failed ASSERT in here leaves only this helper. The test itself goes on, and its next receive
  // then runs into the timeout.
  void phone_sends(std::size_t size, std::uint8_t fill = 0x5A) {
    const Bytes data(size, fill);
    const auto sent = phone.send_to(data, server_address);
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_EQ(*sent, size);
  }

  // Whether the system sends from the packet-info source it is given. Wine's
  // WSASendMsg drops the control data and sends from the route-chosen
  // address; Linux and Windows honour it.
  bool pinned_source_honoured() {
    // The probe's datagram is read back right away, so on success the phone's queue is empty again
    // and the caller's next phone_receives sees only its own reply.
    const auto sent = server.send_msg_from(Bytes(1, 0), phone_address, {127, 0, 0, 2}, loopback_if_index());
    if (!sent) return false;
    const auto got = phone_receives();
    return got && got->second.v4_bytes() == Ip{127, 0, 0, 2};
  }

  // What the phone receives next, and from where.
  std::optional<std::pair<Bytes, SocketAddress>> phone_receives() {
    // 2048 bytes are offered and then cut to the received count, so comparing the whole vector
    // also checks the length.
    Bytes data(2048);
    SocketAddress from;
    const auto n = phone.recv_from(data, from);
    if (!n) return std::nullopt;
    data.resize(*n);
    return std::make_pair(data, from);
  }
};

TEST_F(Loopback, PinnedReceiveReportsSourceAndArrivalAndTheReplyComesFromIt) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  ASSERT_TRUE(pinning);

  phone_sends(20, 0x11);
  // The pinned receive must deliver the payload, the sender and the arrival from one call, since
  // the arrival belongs to exactly this datagram.
  const auto got = recv_datagram(pinning, server, buffer);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size, 20u);
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(got->source, phone_address);
  ASSERT_TRUE(got->arrival);
  EXPECT_EQ(got->arrival->local_ip, kLoopback);
  EXPECT_EQ(got->arrival->if_index, loopback_if_index());

  const Bytes ack{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The values from the receive go straight back in. The phone then sees the reply coming from the
  // very address and port it had sent to.
  const auto sent = send_reply(pinning, server, ack, got->source, got->arrival, list_adapters);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, ack.size());
  const auto reply = phone_receives();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, ack);
  EXPECT_EQ(reply->second, server_address);
}

// Sent to a second loopback address, the datagram is answered from that
// address, not from the one routing would pick for the phone (127.0.0.1).
TEST_F(Loopback, ReplyLeavesFromTheAddressTheDatagramWasSentTo) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  ASSERT_TRUE(pinning);
  if (!pinned_source_honoured()) GTEST_SKIP() << "the send-message call ignores the packet-info source here";
  const SocketAddress second = SocketAddress::v4({127, 0, 0, 2}, server_address.port);
  ASSERT_TRUE(phone.send_to(Bytes(20, 1), second));
  const auto got = recv_datagram(pinning, server, buffer);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->arrival);
  EXPECT_EQ(got->arrival->local_ip, (Ip{127, 0, 0, 2}));

  ASSERT_TRUE(send_reply(pinning, server, Bytes(11, 9), got->source, got->arrival, list_adapters));
  const auto reply = phone_receives();
  ASSERT_TRUE(reply);
  // Both addresses share the server's port, so only the IP can tell the pinned reply from a
  // normally routed one.
  EXPECT_EQ(reply->second, second);
}

TEST_F(Loopback, PinningPrintsNothingWhenOnAndTheWarningWhenRefused) {
  // The capture is a local object that the console code refers to by pointer, so it has to be
  // uninstalled before it goes out of scope. The checks up to that point are EXPECTs, which do not
  // leave the test early.
  ConsoleCapture capture;
  install_console_capture(&capture);
  EXPECT_TRUE(enable_arrival_pinning(server));
  EXPECT_EQ(capture.take_err(), "");

  // A default-constructed socket has nothing open behind it, so setting the option fails and the
  // warning path runs.
  UdpSocket closed;
  EXPECT_FALSE(enable_arrival_pinning(closed));
  install_console_capture(nullptr);
  const std::string err = capture.take_err();
  EXPECT_TRUE(err.starts_with("warn: IP_PKTINFO not settable (")) << err;
  EXPECT_TRUE(err.ends_with(")); replies will use the route-chosen source address, which a VPN or second "
                            "adapter can get wrong\n"))
      << err;
  EXPECT_NE(err.find(" (os error "), std::string::npos) << err;
}

TEST_F(Loopback, UnpinnedReceiveAndReply) {
  phone_sends(41);
  const auto got = recv_datagram(std::nullopt, server, buffer);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size, 41u);
  EXPECT_EQ(got->source, phone_address);
  EXPECT_FALSE(got->arrival);

  // Without a pinning handle the arrival is not used, whatever it says.
  const Bytes rmb{0x52, 1, 2, 3, 4};
  const auto sent = send_reply(std::nullopt, server, rmb, got->source, ArrivalInfo{{203, 0, 113, 9}, 999}, list_adapters);
  ASSERT_TRUE(sent) << sent.error().text();
  const auto reply = phone_receives();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, rmb);
  EXPECT_EQ(reply->second, server_address);
}

TEST_F(Loopback, DatagramsOverTheBufferAreErrorsOnBothPaths) {
  // The unpinned round comes first because pinning sets an option on the shared server socket,
  // which stays on afterwards.
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "unpinned");
    const ArrivalPinning pinning = pinned ? enable_arrival_pinning(server) : std::nullopt;
    // One byte more than the 2048-byte buffer. The cut must be an error, since a shortened
    // datagram would otherwise look like a complete one, and it must not be classified as a mere
    // timeout.
    phone_sends(2049);
    const auto too_long = recv_datagram(pinning, server, buffer);
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(is_message_too_long(too_long.error())) << too_long.error().text();
    EXPECT_FALSE(is_timeout_or_would_block(too_long.error()));

    // The cut datagram is gone; the next one is whole.
    phone_sends(2048, 0x77);
    const auto whole = recv_datagram(pinning, server, buffer);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->size, 2048u);
    // Checking the last byte proves that a datagram of exactly the buffer's size is filled to its
    // end.
    EXPECT_EQ(buffer[2047], 0x77);
    EXPECT_EQ(whole->arrival.has_value(), pinned);
  }
}

TEST_F(Loopback, TimeOutAndWouldBlockAreClassified) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  // Replaces the fixture's two seconds, as each receive in the loop is expected to wait out the
  // full time.
  ASSERT_TRUE(server.set_receive_timeout(std::chrono::milliseconds(30)));
  for (const ArrivalPinning& p : {pinning, ArrivalPinning{}}) {
    const auto timed_out = recv_datagram(p, server, buffer);
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(is_timeout_or_would_block(timed_out.error())) << timed_out.error().text();
  }

  // A non-blocking socket with an empty queue fails at once. The error code may differ from that
  // of a timeout, but the classifier has to accept both.
  ASSERT_TRUE(server.set_nonblocking(true));
  const auto empty = recv_datagram(pinning, server, buffer);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(is_timeout_or_would_block(empty.error())) << empty.error().text();
  // Back to blocking, so that the last receive may wait for its datagram. It also shows that the
  // earlier errors left the socket usable.
  ASSERT_TRUE(server.set_nonblocking(false));

  phone_sends(20);
  EXPECT_TRUE(recv_datagram(pinning, server, buffer));
}

TEST_F(Loopback, AnyAddressArrivalRepliesFromTheInterfaceAddress) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  ASSERT_TRUE(pinning);
  const std::uint32_t lo = loopback_if_index();
  int lookups = 0;
  // The row listed first belongs to another interface, so taking it without comparing indexes
  // would send from a foreign address.
  const AdapterSource adapters = [&] {
    ++lookups;
    return std::vector<AdapterAddress>{{"other", "192.0.2.77", 24, lo + 100},
                                       {"loopback", "127.0.0.1", 8, lo}};
  };
  const Bytes ack(11, 0xAC);
  // An arrival address of zeros names no source, so send_reply must ask the callback, exactly
  // once, and use the address it finds for interface lo.
  const auto sent = send_reply(pinning, server, ack, phone_address, ArrivalInfo{{0, 0, 0, 0}, lo}, adapters);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(lookups, 1);
  const auto reply = phone_receives();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, ack);
  EXPECT_EQ(reply->second, server_address);
}

TEST_F(Loopback, InterfaceWithoutIpv4SendsNothing) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  ASSERT_TRUE(pinning);
  // The only row has index 4242 while the arrival names interface 1, so no source can be found.
  // The reply fails rather than leave from an address that routing picks.
  const AdapterSource none = [] { return std::vector<AdapterAddress>{{"elsewhere", "192.0.2.77", 24, 4242}}; };
  const auto sent = send_reply(pinning, server, Bytes(11, 1), phone_address, ArrivalInfo{{0, 0, 0, 0}, 1}, none);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "receiving interface has no IPv4 address");
  // The error also carries a system code of the refused-source kind, so a caller can treat it like
  // a refusal by the system.
  EXPECT_TRUE(is_source_address_refused(sent.error().os));

  // Nothing is expected to arrive, so a short wait is enough.
  ASSERT_TRUE(phone.set_receive_timeout(std::chrono::milliseconds(100)));
  EXPECT_FALSE(phone_receives());
}

TEST_F(Loopback, Ipv6PeerAndMissingArrivalUseThePlainSend) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  ASSERT_TRUE(pinning);
  int lookups = 0;
  const AdapterSource adapters = [&] { return ++lookups, std::vector<AdapterAddress>{}; };

  // Pinning is on, but without an arrival there is neither an address nor an interface to reply
  // from.
  const auto plain = send_reply(pinning, server, Bytes(5, 2), phone_address, std::nullopt, adapters);
  ASSERT_TRUE(plain) << plain.error().text();
  const auto reply = phone_receives();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->second, server_address);

  // An IPv6 peer goes to the plain send, which an IPv4 socket refuses.
  SocketAddress v6;
  v6.family = SocketAddress::Family::V6;
  v6.ip[15] = 1;
  v6.port = phone_address.port;
  // For an IPv4 peer this arrival of zeros would cause a lookup. The count stays 0, so the peer's
  // family is checked first. The empty message shows that the error does not carry a text like the
  // one for an interface without an address.
  const auto refused = send_reply(pinning, server, Bytes(5, 2), v6, ArrivalInfo{{0, 0, 0, 0}, 1}, adapters);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.empty());
  EXPECT_EQ(lookups, 0);
}

// The address the arrival names is no longer the PC's: the send is refused
// and the reply goes out once more from the interface's current address.
TEST_F(Loopback, StaleArrivalAddressIsRetriedFromTheCurrentAddress) {
  const ArrivalPinning pinning = enable_arrival_pinning(server);
  ASSERT_TRUE(pinning);
  if (!pinned_source_honoured()) GTEST_SKIP() << "the send-message call ignores the packet-info source here";
  const std::uint32_t lo = loopback_if_index();
  // An address from a range reserved for documentation, which a test machine should not own, so
  // that the system refuses it as a source.
  const Ip stale{203, 0, 113, 7};
  const Bytes ack(11, 0x33);

  int lookups = 0;
  const AdapterSource current = [&] {
    ++lookups;
    return std::vector<AdapterAddress>{{"loopback", "127.0.0.1", 8, lo}};
  };
  const auto sent = send_reply(pinning, server, ack, phone_address, ArrivalInfo{stale, lo}, current);
  ASSERT_TRUE(sent) << sent.error().text();
  const auto reply = phone_receives();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->first, ack);
  EXPECT_EQ(reply->second, server_address);
  EXPECT_EQ(lookups, 1);

  // The interface still reports the refused address: no second attempt.
  lookups = 0;
  // The lookup returns the address that was just refused. Trying it again would fail the same way,
  // so the refusal itself is handed back after one lookup.
  const AdapterSource unchanged = [&] {
    ++lookups;
    return std::vector<AdapterAddress>{{"loopback", "203.0.113.7", 8, lo}};
  };
  const auto refused = send_reply(pinning, server, ack, phone_address, ArrivalInfo{stale, lo}, unchanged);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_source_address_refused(refused.error().os)) << refused.error().text();
  EXPECT_EQ(lookups, 1);

  // An address that changes on every look is not chased for ever.
  lookups = 0;
  const AdapterSource moving = [&] {
    ++lookups;
    return std::vector<AdapterAddress>{{"x", "203.0.113." + std::to_string(10 + lookups), 32, lo}};
  };
  EXPECT_FALSE(send_reply(pinning, server, ack, phone_address, ArrivalInfo{stale, lo}, moving));
  EXPECT_LE(lookups, 4);
}

}  // namespace
}  // namespace corvel
