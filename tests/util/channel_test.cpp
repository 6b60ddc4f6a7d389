/*
 * Checks the channel's three promises: values arrive in the order sent, the receiver gets none
 * once the senders are gone and the queue is drained, and sends after the receiver's end are
 * dropped. Senders are ended by moving them into a short-lived local, which makes the moment of
 * closing explicit.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace corvel {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  auto [sender, receiver] = make_channel<int>();
  {
    Sender<int> copy = sender;
    sender.send(1);
    copy.send(2);
    Sender<int> moved = std::move(copy);
    moved.send(3);
  }
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.try_recv(), 2);
  EXPECT_EQ(receiver.recv(), 3);
  EXPECT_EQ(receiver.try_recv(), std::nullopt);  // open but empty
  sender.send(4);
  { auto gone = std::move(sender); }
  // Values queued before the close are still delivered, then none.
  EXPECT_EQ(receiver.recv(), 4);
  EXPECT_EQ(receiver.recv(), std::nullopt);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

TEST(Channel, ManyProducersOneBlockingConsumer) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  auto [sender, receiver] = make_channel<int>();
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread owns its own sender copy, so the channel closes only after the last producer
    // has finished; that close is what ends the receiving loop below.
    producers.emplace_back([tx = sender, t] {
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  }
  { auto gone = std::move(sender); }
  // Starts at -1 because producer 0 sends 0 first, and each value must be greater than the last
  // one seen.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  while (auto v = receiver.recv()) {
    const int t = *v / kEach;
    EXPECT_GT(*v, last[t]);  // each producer's values keep their order
    last[t] = *v;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
  for (auto& p : producers) p.join();
}

TEST(Channel, SendAfterTheReceiverIsGoneIsDropped) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(7);
  sender.send(value);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(value.use_count(), 1);  // the queued copy went with the receiver
  sender.send(value);
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace corvel
