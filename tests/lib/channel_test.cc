// The channel's wake-up, which lets an event loop that waits on something else learn
// of a reply at once.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/channel.h"

namespace veloran {
namespace {

TEST(Channel, WakeUpAfterEachItemAndWhenTheSendersClose) {
  std::atomic<int> wakes{0};
  auto [sender, receiver] = make_channel<int>(1, [&] { ++wakes; });
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_EQ(wakes, 1) << "after the item is queued";
  EXPECT_EQ(receiver.try_receive(), 1);
  EXPECT_TRUE(sender.try_send(2));
  EXPECT_FALSE(sender.try_send(3)) << "full";
  EXPECT_EQ(wakes, 2) << "a refused item wakes no one";
  { Sender<int> copy = sender; }
  EXPECT_EQ(wakes, 2) << "other senders remain";
  { Sender<int> last = std::move(sender); }
  EXPECT_EQ(wakes, 3) << "the last sender closed it";
  EXPECT_TRUE(receiver.closed());
  EXPECT_EQ(receiver.try_receive(), 2) << "queued items stay";

  auto [other, own] = make_channel<int>(1, [&] { ++wakes; });
  own.close();
  EXPECT_EQ(wakes, 3) << "the receiver's own close";
  EXPECT_FALSE(other.try_send(1));
}

}  // namespace
}  // namespace veloran
