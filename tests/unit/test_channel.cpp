#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.hpp"

using namespace std::chrono_literals;
using zundar::make_channel;
using zundar::RecvStatus;

TEST(Channel, DeliversInOrderThenReportsClosedAfterLastSender) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  tx2.send(3);
  tx2.reset();
  // Values sent before the last sender left are still delivered.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  tx.send("kept");
  rx.close();
  try {
    tx.send("lost");
    FAIL();
  } catch (const zundar::Error& e) {
    EXPECT_STREQ(e.what(), "sending on a disconnected channel");
  }
}

TEST(Channel, BatchesArriveInOrderBetweenSingleSends) {
  auto [tx, rx] = make_channel<int>();
  std::vector<int> batch{2, 3, 4};
  tx.send(1);
  tx.send_all(batch);
  EXPECT_TRUE(batch.empty());
  tx.send_all(batch);  // an empty batch sends nothing
  tx.send(5);
  tx.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));

  // Once the receiver is gone a batch fails like a single send.
  auto [tx2, rx2] = make_channel<int>();
  rx2.close();
  std::vector<int> lost{1};
  EXPECT_THROW(tx2.send_all(lost), zundar::Error);
}

TEST(Channel, ReceiveWithDeadline) {
  auto [tx, rx] = make_channel<int>();
  std::optional<int> v;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 20ms, v), RecvStatus::Timeout);
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    tx.send(42);
  });
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s, v), RecvStatus::Value);
  EXPECT_EQ(v, 42);
  t.join();  // the sender is gone now
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 10s, v), RecvStatus::Closed);
}

TEST(Channel, ManySendersAcrossThreads) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx]() {
      for (int i = 0; i < 1000; ++i) tx.send(i);
    });
  }
  tx.reset();
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(sum, 4L * 999 * 1000 / 2);
}

// The receiver takes everything waiting at once and hands it out one by one:
// what it has taken survives a move of the receiver, later sends queue
// behind it, and a large burst comes through whole and in order.
TEST(Channel, ValuesTakenTogetherAreHandedOutInOrder) {
  auto [tx, rx] = make_channel<std::string>();
  std::vector<std::string> batch{"a", "b", "c"};
  tx.send_all(batch);
  EXPECT_EQ(rx.recv(), "a");
  auto rx2 = std::move(rx);
  tx.send("d");
  std::optional<std::string> v;
  EXPECT_EQ(rx2.try_recv(v), RecvStatus::Value);
  EXPECT_EQ(v, "b");
  EXPECT_EQ(rx2.recv_until(std::chrono::steady_clock::now() + 10s, v), RecvStatus::Value);
  EXPECT_EQ(v, "c");
  EXPECT_EQ(rx2.recv(), "d");
  EXPECT_EQ(rx2.try_recv(v), RecvStatus::Timeout);

  std::vector<std::string> burst;
  for (int i = 0; i < 10000; ++i) burst.push_back(std::to_string(i));
  tx.send_all(burst);
  tx.send("last");
  tx.reset();
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(rx2.recv(), std::to_string(i));
  EXPECT_EQ(rx2.recv(), "last");
  EXPECT_EQ(rx2.recv(), std::nullopt);
}
