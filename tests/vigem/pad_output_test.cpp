/*
 * Drives the client's slot functions against the emulated bus and compares the requests, reports,
 * handles and console lines they leave. Attaching plugs in a target, waits until it is ready and
 * starts a watcher thread, which keeps one notification request pending and stores the motor
 * values in the slot's rumble cell. Since that thread runs on its own, a test must wait on the bus
 * before it looks at rumble or handle counts. Slots are numbered from 0, while serials start at 1
 * and follow the order of attaching, so the two must not be mixed up.
 */
#include "vigem/pad_output.h"

#include <gtest/gtest.h>

#include "bus_test.h"
#include "vigem/vigem_client.h"

namespace corvel {
namespace {

using namespace bus_request;

using Counts = EmulatedBus::HandleCounts;
// The client's bus device alone.
constexpr Counts kJustTheBus{0, 1, 0, 0, 0};
// The bus, and a pad with its event and its watcher's duplicate, event and
// overlapped record.
constexpr Counts kBusAndOnePad{0, 1, 1, 2, 1};

std::vector<std::uint32_t> codes(const std::vector<EmulatedBus::Request>& requests) {
  std::vector<std::uint32_t> out;
  for (const auto& r : requests) out.push_back(r.code);
  return out;
}

// Fixes the sequence number at 7 and the last field at 0, so that only the pad state varies
// between calls.
InputFrame frame(std::uint16_t buttons, std::uint8_t lt, std::uint8_t rt, std::uint8_t lx, std::uint8_t ly,
                 std::uint8_t rx, std::uint8_t ry) {
  return InputFrame{7, buttons, lt, rt, lx, ly, rx, ry, 0};
}

class PadOutputTest : public BusTest {
 protected:
  // A client with a pad in the slot whose watcher has its request pending.
  VigemClient& with_pad(std::size_t slot, std::uint32_t serial) {
    // Reuses a client that is already there, so a second call adds a pad and does not replace the
    // client, which would unplug the first one.
    VigemClient& c = client ? *client : connect();
    EXPECT_TRUE(c.attach_pad(slot));
    // The watcher issues its request from its own thread; without this wait the request list and
    // handle counts could be read too early.
    EXPECT_TRUE(bus.wait_for_pending(serial));
    return c;
  }
};

TEST_F(PadOutputTest, AttachPlugsInWaitsForThePadAndWatchesForRumble) {
  VigemClient& c = with_pad(0, 1);
  EXPECT_EQ(codes(bus.requests()),
            (std::vector<std::uint32_t>{kVersionCheck, kPlugin, kWaitReady, kNotification}));
  EXPECT_EQ(bus.requests(kNotification)[0].serial, 1u);
  EXPECT_EQ(bus.open_handles(), kBusAndOnePad);
  EXPECT_EQ(c.rumble_of(0), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
}

TEST_F(PadOutputTest, AttachKeepsAPadAlreadyInTheSlot) {
  VigemClient& c = with_pad(1, 1);
  bus.clear_requests();
  EXPECT_TRUE(c.attach_pad(1));
  // Slots run from 0 to 3, so 4 is refused without a request to the bus.
  EXPECT_FALSE(c.attach_pad(4));
  EXPECT_TRUE(bus.requests().empty());
}

TEST_F(PadOutputTest, TheMotorsAGameSetsReachTheSlotsRumbleCell) {
  VigemClient& c = with_pad(0, 1);
  with_pad(1, 2);
  // Serial 2 is the pad in slot 1, because slot 0 was attached first.
  bus.set_motors(2, 255, 64);
  // The watcher stores before it issues its next request.
  ASSERT_TRUE(bus.wait_for_notifications(2, 2));
  // The cell packs both motors into one value, the first in the high byte: 255 << 8 | 64 = 0xFF40.
  EXPECT_EQ(c.pads[1]->rumble.load(), 0xFF40u);
  EXPECT_EQ(c.rumble_of(1), (std::pair<std::uint8_t, std::uint8_t>{255, 64}));
  EXPECT_EQ(c.rumble_of(0), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));

  bus.set_motors(2, 0, 0);
  ASSERT_TRUE(bus.wait_for_notifications(2, 3));
  EXPECT_EQ(c.rumble_of(1), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
  // An empty slot and one out of range both read as no rumble and not as an error.
  EXPECT_EQ(c.rumble_of(2), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
  EXPECT_EQ(c.rumble_of(9), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
}

TEST_F(PadOutputTest, AnIncompleteWaitIsWaitedOutWithoutASecondRequest) {
  // Set before the pad is attached, so that the watcher's first wait is the one that meets it.
  bus.answer_incomplete(1);
  VigemClient& c = with_pad(0, 1);
  ASSERT_TRUE(bus.wait_for_incomplete_answered());
  // The first request is still pending, so issuing another would leave two outstanding; the second
  // comes only after the motors have been delivered.
  EXPECT_EQ(bus.requests(kNotification).size(), 1u);
  bus.set_motors(1, 3, 4);
  ASSERT_TRUE(bus.wait_for_notifications(1, 2));
  EXPECT_EQ(c.rumble_of(0), (std::pair<std::uint8_t, std::uint8_t>{3, 4}));
}

TEST_F(PadOutputTest, DetachSendsANeutralReportThenUnplugsAndTheWatcherEnds) {
  VigemClient& c = with_pad(0, 1);
  bus.set_motors(1, 9, 9);
  ASSERT_TRUE(bus.wait_for_notifications(1, 2));
  bus.clear_requests();
  CapturedStderr err;
  c.detach_pad(0);
  EXPECT_FALSE(c.pads[0].has_value());
  const auto requests = bus.requests();
  // The report has to come first, because an update for an unplugged target is refused without
  // reaching the bus.
  ASSERT_EQ(codes(requests), (std::vector<std::uint32_t>{kSubmitReport, kUnplug}));
  EXPECT_EQ(bus.reports(1), (std::vector<XusbReportBytes>{XusbReportBytes{}}));
  // The driver aborts the pending request; the watcher closes its handles.
  EXPECT_TRUE(bus.wait_for_open(kJustTheBus));
  EXPECT_EQ(err.text(), "");
  // The slot is already empty, so the request count stays at 2.
  c.detach_pad(0);
  EXPECT_EQ(bus.requests().size(), 2u);
}

TEST_F(PadOutputTest, AWatcherWhoseRequestFailsOtherwiseAlsoEnds) {
  // Replaces the error that ends the pending request on unplug. The watcher must stop on this one
  // too, or its handles would stay open.
  bus.set_abort_error(1167);
  VigemClient& c = with_pad(0, 1);
  c.detach_pad(0);
  EXPECT_TRUE(bus.wait_for_open(kJustTheBus));
}

TEST_F(PadOutputTest, APadWhosePlugInFailsLeavesNothingBehind) {
  bus.refuse_serials([](std::uint32_t) { return true; });
  VigemClient& c = connect();
  CapturedStderr err;
  EXPECT_FALSE(c.attach_pad(2));
  EXPECT_EQ(err.text(), "ViGEm: plugin() failed for slot 2: NoFreeSlot\n");
  EXPECT_FALSE(c.pads[2].has_value());
  // The target's event was created before the plug-in was tried, so it has to be closed again
  // here.
  EXPECT_EQ(bus.open_handles(), kJustTheBus);
}

TEST_F(PadOutputTest, APadThatDoesNotBecomeReadyIsUnpluggedAgain) {
  bus.set_wait_ready_error(31);
  VigemClient& c = connect();
  CapturedStderr err;
  EXPECT_FALSE(c.attach_pad(0));
  EXPECT_EQ(err.text(), "ViGEm: wait_ready() failed for slot 0: WinError(31)\n");
  // The plug-in had already succeeded, so it is undone with an unplug, and no notification request
  // is ever issued.
  EXPECT_EQ(codes(bus.requests()), (std::vector<std::uint32_t>{kVersionCheck, kPlugin, kWaitReady, kUnplug}));
  EXPECT_TRUE(bus.plugged().empty());
  EXPECT_FALSE(c.pads[0].has_value());
  EXPECT_EQ(bus.open_handles(), kJustTheBus);
}

TEST_F(PadOutputTest, APadWithoutNotificationsWorksWithoutRumble) {
  // The watcher needs a duplicated handle. Losing it costs only the rumble: the attach still
  // succeeds and reports still go out.
  bus.set_duplicate_error(8);
  VigemClient& c = connect();
  CapturedStderr err;
  EXPECT_TRUE(c.attach_pad(1));
  EXPECT_EQ(err.text(), "ViGEm: rumble notifications unavailable on slot 1: WinError(8)\n");
  EXPECT_EQ(c.rumble_of(1), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
  c.write_report(1, frame(1, 0, 0, 128, 128, 128, 128));
  EXPECT_EQ(bus.reports(1).size(), 1u);
}

TEST_F(PadOutputTest, WriteReportSubmitsTheMappedPadState) {
  VigemClient& c = with_pad(0, 1);
  // The Y axes are turned over: ly 0 becomes 32767 and ry 255 becomes -32767, stored low byte
  // first as 01 80. The centre value 128 maps to 0.
  c.write_report(0, frame(0x4001, 0, 255, 128, 0, 255, 255));
  // Buttons 0x1400, triggers 0 and 255, LX 0, LY 32767, RX 32767, RY -32767.
  const XusbReportBytes expected = {0x00, 0x14, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0x7F, 0x01, 0x80};
  EXPECT_EQ(bus.reports(1), (std::vector<XusbReportBytes>{expected}));
}

TEST_F(PadOutputTest, NothingIsWrittenToAnEmptySlotOrOneBeyondTheFour) {
  VigemClient& c = connect();
  bus.clear_requests();
  CapturedStderr err;
  for (std::size_t slot : {0u, 3u, 4u, 100u}) {
    c.write_report(slot, frame(1, 1, 1, 1, 1, 1, 1));
    c.reset_pad(slot);
    c.detach_pad(slot);
  }
  EXPECT_TRUE(bus.requests().empty());
  EXPECT_EQ(err.text(), "");
}

TEST_F(PadOutputTest, AFailedReportIsPrintedWithTheSlot) {
  VigemClient& c = with_pad(3, 1);
  CapturedStderr err;
  const struct {
    std::uint32_t answer;
    const char* line;
  } cases[] = {
      {win32_error::dev_not_exist, "ViGEm: update() failed on slot 3: TargetNotReady\n"},
      {1167, "ViGEm: update() failed on slot 3: WinError(1167)\n"},
  };
  std::string expected;
  for (const auto& c2 : cases) {
    bus.set_submit_error(c2.answer);
    c.write_report(3, frame(0, 0, 0, 128, 128, 128, 128));
    expected += c2.line;
  }
  EXPECT_EQ(err.text(), expected);
  bus.set_submit_error(0);
}

TEST_F(PadOutputTest, AFailedUnplugIsPrintedAndTriedOnceMoreSilently) {
  VigemClient& c = with_pad(0, 1);
  bus.clear_requests();
  // Fails one unplug only. detach_pad prints that failure and empties the slot; dropping the
  // target then sends the second unplug, which succeeds and prints nothing.
  bus.set_unplug_error(31, 1);
  CapturedStderr err;
  c.detach_pad(0);
  EXPECT_EQ(err.text(), "ViGEm: unplug() failed on slot 0: WinError(31)\n");
  EXPECT_FALSE(c.pads[0].has_value());
  EXPECT_EQ(codes(bus.requests()), (std::vector<std::uint32_t>{kSubmitReport, kUnplug, kUnplug}));
  EXPECT_TRUE(bus.plugged().empty());
  EXPECT_TRUE(bus.wait_for_open(kJustTheBus));
}

TEST_F(PadOutputTest, TheNeutralReportGoesOnlyToAPluggedPad) {
  VigemClient& c = with_pad(0, 1);
  c.write_report(0, frame(0xFFFF, 255, 255, 0, 0, 0, 0));
  bus.clear_requests();
  // A failed neutral report prints nothing, unlike a failed write_report, yet the bus still
  // records it. The empty slot 1 adds no request, hence the count of 1.
  bus.set_submit_error(31);
  CapturedStderr err;
  c.reset_pad(0);
  c.reset_pad(1);
  EXPECT_EQ(bus.reports(1), (std::vector<XusbReportBytes>{XusbReportBytes{}}));
  EXPECT_EQ(bus.requests().size(), 1u);
  EXPECT_EQ(err.text(), "");
  bus.set_submit_error(0);
}

TEST_F(PadOutputTest, DroppingTheClientUnplugsEveryPadAndClosesEverything) {
  with_pad(0, 1);
  with_pad(2, 2);
  EXPECT_EQ(bus.plugged(), (std::set<std::uint32_t>{1, 2}));
  // The fixture's teardown resets the client again, which does nothing on an empty optional.
  client.reset();
  EXPECT_TRUE(bus.plugged().empty());
  EXPECT_TRUE(bus.wait_until_all_closed());
}

}  // namespace
}  // namespace corvel
