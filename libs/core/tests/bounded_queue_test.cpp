#include "ty/core/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "ty/core/thread_name.hpp"

namespace {

using namespace std::chrono_literals;
using ty::core::bounded_channel;
using ty::core::QueueError;

TEST(BoundedQueue, FullQueueHoldsBackSenders) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto refused = tx.try_send(3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, QueueError::Full);
  EXPECT_EQ(refused.error().value, 3);  // handed back

  // A blocking send waits for room; it completes only after a receive.
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(3));
    sent = true;
  });
  // Nothing to poll for here: the send must NOT finish while the queue is full.
  for (int i = 0; i < 20 && !sent; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.recv().value(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), QueueError::Empty);
  EXPECT_EQ(rx.recv_for(1ms).error(), QueueError::Timeout);
}

TEST(BoundedQueue, ManyItemsThroughSmallQueueKeepOrder) {
  auto [tx, rx] = bounded_channel<int>(3);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.send(i));
  });
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.recv().value(), i);
  producer.join();
  EXPECT_EQ(rx.recv().error(), QueueError::SenderGone);  // the producer's end is gone
}

TEST(BoundedQueue, ReceiverSeesQueuedItemsThenSenderGone) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  {
    auto second = tx;  // two senders: the channel stays open until both are gone
    ASSERT_TRUE(second.send("a"));
    ASSERT_TRUE(tx.send("b"));
    auto dropped = std::move(tx);
  }
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.recv().value(), "b");
  EXPECT_EQ(rx.try_recv().error(), QueueError::SenderGone);
  EXPECT_EQ(rx.recv_for(1s).error(), QueueError::SenderGone);

  // A receiver already waiting wakes when the last sender goes.
  auto [tx2, rx2] = bounded_channel<int>(1);
  std::thread waiter(
      [rx2 = std::move(rx2)]() mutable { EXPECT_EQ(rx2.recv().error(), QueueError::SenderGone); });
  { auto gone = std::move(tx2); }
  waiter.join();
}

TEST(BoundedQueue, SendersLearnTheReceiverIsGone) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  // This sender blocks on the full queue until the receiver is dropped.
  std::thread blocked([tx = tx]() mutable {
    auto result = tx.send(2);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, QueueError::ReceiverGone);
    EXPECT_EQ(result.error().value, 2);
  });
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(tx.try_send(3).error().error, QueueError::ReceiverGone);
  EXPECT_EQ(ty::core::queue_error_text(QueueError::ReceiverGone), "receiver gone");
  EXPECT_EQ(ty::core::queue_error_text(QueueError::SenderGone), "sender gone");
}

TEST(NamedThread, ReaderThreadCarriesItsName) {
  auto [tx, rx] = bounded_channel<std::string>(4);
  auto thread = ty::core::spawn_named_thread("ty-relay-reader", [tx = std::move(tx)]() mutable {
    (void)tx.send(ty::core::current_thread_name());
    // Names longer than 15 bytes are cut, never inside a UTF-8 character.
    (void)ty::core::set_current_thread_name("ty-a-very-long-thread-name");
    (void)tx.send(ty::core::current_thread_name());
    (void)ty::core::set_current_thread_name("ty-\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0");
    (void)tx.send(ty::core::current_thread_name());
  });
  ASSERT_TRUE(thread);
  EXPECT_EQ(rx.recv().value(), "ty-relay-reader");
  EXPECT_EQ(rx.recv().value(), "ty-a-very-long-");
  EXPECT_EQ(rx.recv().value(), "ty-\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0\xC4\xB0");
  thread->join();
}

}  // namespace
