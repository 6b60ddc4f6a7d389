/*
 * Exercises a single target below the client: plugging in, waiting until ready, sending reports,
 * unplugging and asking for notifications. The serial carries the state: it is 0 while unplugged,
 * and every request first checks it, so a call in the wrong state fails without reaching the
 * driver. A target shares ownership of the bus device and owns an event, and dropping it unplugs
 * it if needed and releases both. Handle counts taken before and after show that failing paths
 * release what they had opened.
 */
#include "vigem/x360_target.h"

#include <gtest/gtest.h>

#include "bus_test.h"
#include "vigem/notification_request.h"

namespace corvel {
namespace {

using namespace bus_request;

class X360TargetTest : public BusTest {
 protected:
  X360Target make_target() {
    return make_target_on(connect().bus);
  }
  // Takes the bus itself, so that a target can also be made from another target's reference after
  // the client is gone.
  static X360Target make_target_on(const BusHandle& bus) {
    auto target = X360Target::create(bus);
    EXPECT_TRUE(target);
    return std::move(*target);
  }
};

TEST_F(X360TargetTest, PluginTakesTheFirstSerialTheDriverAccepts) {
  // With 1 and 2 refused the search goes 1, 2, 3 and stops at the first success, so three plug-in
  // requests are expected.
  bus.refuse_serials([](std::uint32_t s) { return s == 1 || s == 2; });
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  EXPECT_EQ(target.serial(), 3u);
  const auto tries = bus.requests(kPlugin);
  ASSERT_EQ(tries.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tries[i].serial, i + 1);
  EXPECT_EQ(bus.plugged(), (std::set<std::uint32_t>{3}));
}

TEST_F(X360TargetTest, PluginOfAPluggedTargetSendsNothing) {
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  bus.clear_requests();
  EXPECT_EQ(plugin(target), std::unexpected(VigemError::of(VigemErrorKind::AlreadyConnected)));
  EXPECT_TRUE(bus.requests().empty());
  EXPECT_EQ(target.serial(), 1u);
}

TEST_F(X360TargetTest, PluginGivesUpAfterTheLastSerial) {
  bus.refuse_serials([](std::uint32_t) { return true; });
  X360Target target = make_target();
  EXPECT_EQ(plugin(target), std::unexpected(VigemError::of(VigemErrorKind::NoFreeSlot)));
  const auto tries = bus.requests(kPlugin);
  // Every serial from 1 to 65534 is tried once, and afterwards the target is back at serial 0,
  // which means not plugged in.
  ASSERT_EQ(tries.size(), 65534u);
  EXPECT_EQ(tries.back().serial, 65534u);
  EXPECT_EQ(target.serial(), 0u);
}

TEST_F(X360TargetTest, WaitReadyCountsInvalidParameterAsReady) {
  // Code 55 (dev_not_exist) stays a plain WinError here, whereas update turns the same code into
  // TargetNotReady.
  const struct {
    std::uint32_t answer;
    std::expected<void, VigemError> result;
  } cases[] = {
      {0, {}},
      {win32_error::invalid_parameter, {}},
      {31, std::unexpected(VigemError::win(31))},
      {win32_error::dev_not_exist, std::unexpected(VigemError::win(55))},
  };
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  for (const auto& c : cases) {
    bus.set_wait_ready_error(c.answer);
    EXPECT_EQ(wait_ready(target), c.result) << c.answer;
  }
  EXPECT_EQ(bus.requests(kWaitReady).size(), 4u);
}

TEST_F(X360TargetTest, UpdateTellsANotReadyTargetFromOtherFailures) {
  const struct {
    std::uint32_t answer;
    std::expected<void, VigemError> result;
  } cases[] = {
      {0, {}},
      {win32_error::dev_not_exist, std::unexpected(VigemError::of(VigemErrorKind::TargetNotReady))},
      {win32_error::invalid_parameter, std::unexpected(VigemError::win(87))},
  };
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  const XusbReport report{0x1400, 1, 2, -3, 4, -5, 6};
  for (const auto& c : cases) {
    bus.set_submit_error(c.answer);
    EXPECT_EQ(update(target, report), c.result) << c.answer;
  }
  // The bus records a report even when it answers with an error, so all three cases leave the same
  // bytes.
  EXPECT_EQ(bus.reports(1), std::vector<XusbReportBytes>(3, report.bytes()));
}

TEST_F(X360TargetTest, NothingIsSentForATargetThatIsNotPluggedIn) {
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  ASSERT_TRUE(unplug(target));
  EXPECT_EQ(target.serial(), 0u);
  bus.clear_requests();
  const auto not_plugged = std::unexpected(VigemError::of(VigemErrorKind::NotPluggedIn));
  EXPECT_EQ(update(target, XusbReport{}), not_plugged);
  EXPECT_EQ(wait_ready(target), not_plugged);
  EXPECT_EQ(unplug(target), not_plugged);
  // Compares only the errors, because a successful result here holds a request and so has another
  // type than not_plugged.
  EXPECT_EQ(request_notification(target).error(), not_plugged.error());
  EXPECT_TRUE(bus.requests().empty());
}

TEST_F(X360TargetTest, AFailedUnplugKeepsTheSerialAndTheDropTriesAgain) {
  {
    X360Target target = make_target();
    ASSERT_TRUE(plugin(target));
    bus.set_unplug_error(31);
    EXPECT_EQ(unplug(target), std::unexpected(VigemError::win(31)));
    EXPECT_EQ(target.serial(), 1u);
    // Cleared before the scope ends, so that the unplug sent by the destructor succeeds. The kept
    // serial is what makes that second try possible.
    bus.set_unplug_error(0);
  }
  EXPECT_EQ(bus.requests(kUnplug).size(), 2u);
  EXPECT_TRUE(bus.plugged().empty());
}

TEST_F(X360TargetTest, DroppingATargetUnplugsItAndReleasesItsHandles) {
  VigemClient& c = connect();
  const auto before = bus.open_handles();
  {
    auto target = X360Target::create(c.bus);
    ASSERT_TRUE(target);
    // One reference belongs to the client and one to the target.
    EXPECT_EQ(c.bus.use_count(), 2);
    ASSERT_TRUE(plugin(*target));
    // The moved-from target must give up its serial and event; otherwise both objects would unplug
    // the pad, and the count below would be 2.
    X360Target moved = std::move(*target);
    EXPECT_EQ(bus.open_handles().events, before.events + 1);
  }
  EXPECT_EQ(bus.requests(kUnplug).size(), 1u);
  EXPECT_EQ(bus.open_handles(), before);
  EXPECT_EQ(c.bus.use_count(), 1);
}

TEST_F(X360TargetTest, TheBusDeviceClosesWithItsLastReference) {
  std::optional<X360Target> target;
  target.emplace(make_target());
  client.reset();
  // The client is gone, but the target's reference alone keeps the device open.
  EXPECT_EQ(bus.open_handles().devices, 1);
  // Replacing a target releases the old one's event and bus reference.
  *target = make_target_on(target->bus());
  // One device and one event remain: the new target took its bus reference before the old one was
  // released, so the device did not close in between.
  EXPECT_EQ(bus.open_handles(), (EmulatedBus::HandleCounts{0, 1, 0, 1, 0}));
  target.reset();
  EXPECT_EQ(bus.open_handles().total(), 0);
}

TEST_F(X360TargetTest, AFailedNotificationRequestLeavesNothingOpen) {
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  const auto before = bus.open_handles();
  bus.set_duplicate_error(8);
  EXPECT_EQ(request_notification(target).error(), VigemError::win(8));
  bus.set_duplicate_error(0);
  // The duplicate now succeeds and the event after it fails, so the duplicate has to be closed on
  // the way out for the counts to match.
  bus.set_event_error(1450);
  EXPECT_EQ(request_notification(target).error(), VigemError::win(1450));
  EXPECT_EQ(bus.open_handles(), before);
  bus.set_event_error(0);
}

TEST_F(X360TargetTest, ANotificationRequestThatNeverRanReleasesItself) {
  X360Target target = make_target();
  ASSERT_TRUE(plugin(target));
  const auto before = bus.open_handles();
  {
    // Creating the request already opens its handles, but nothing is sent until it runs, so its
    // destructor has to close them without a pending request to wait for.
    auto request = request_notification(target);
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)->serial(), 1u);
    EXPECT_EQ(bus.open_handles().duplicates, 1);
    EXPECT_TRUE(bus.requests(bus_request::kNotification).empty());
  }
  EXPECT_EQ(bus.open_handles(), before);
}

}  // namespace
}  // namespace corvel
