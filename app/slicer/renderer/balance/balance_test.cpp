#include "app/slicer/renderer/balance/balance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace balance {
namespace {

TEST(Balance, AdmitsCoresPlusOneAndNeverMore) {
  SetCoresForTest(4);
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> producers;
  // Three producers admit tasks concurrently, as the job, preview and hatching tasks do.
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        WorkerAdd();
        const int now = ++running;
        int old = peak;
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        std::thread([&] {
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --running;
          WorkerRemove();
        }).detach();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(WorkerCount(), 5);  // a sixth waits
  EXPECT_EQ(peak.load(), 5);
  release = true;
  for (auto& t : producers) t.join();
  Wait();
  EXPECT_EQ(WorkerCount(), 0);
  EXPECT_LE(peak.load(), 5);
  Reset();
  SetCoresForTest(1);
  {
    Worker a, b;  // two tasks are always admissible, even on one processor
    EXPECT_EQ(WorkerCount(), 2);
  }
  EXPECT_EQ(WorkerCount(), 0);
}

}  // namespace
}  // namespace balance
