#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "channel.hpp"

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
