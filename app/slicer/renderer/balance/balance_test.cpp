#include "app/slicer/renderer/balance/balance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace balance {
namespace {

using std::chrono::milliseconds;

// Waits (up to 10 s, for a loaded machine) until `done` holds, then a moment more, so that a
// place given wrongly would show too.
template <typename Done>
void Settle(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::this_thread::sleep_for(milliseconds(50));
}

// Admits `n` tasks of `group` on a thread of its own; each holds its place until `release`.
class Tasks {
 public:
  Tasks(Group& group, int n, const std::atomic<bool>& release) {
    producer_ = std::thread([&group, n, &release, this] {
      for (int i = 0; i < n; ++i) {
        group.Add();
        ++admitted;
        holders_.emplace_back([&group, &release] {
          while (!release) std::this_thread::sleep_for(milliseconds(1));
          group.Remove();
        });
      }
    });
  }
  ~Tasks() {
    producer_.join();
    for (auto& t : holders_) t.join();
  }
  std::atomic<int> admitted{0};

 private:
  std::thread producer_;
  std::vector<std::thread> holders_;
};

TEST(Balance, AdmitsCoresPlusOneAndNeverMore) {
  SetCoresForTest(4);
  Group job;
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> producers;
  // Three producers admit tasks concurrently, as the job, preview and hatching tasks do.
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        job.Add();
        const int now = ++running;
        int old = peak;
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        std::thread([&] {
          while (!release) std::this_thread::sleep_for(milliseconds(1));
          --running;
          job.Remove();
        }).detach();
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(WorkerCount(), 5);  // a sixth waits
  EXPECT_EQ(job.Count(), 5);
  release = true;
  for (auto& t : producers) t.join();
  job.Wait();
  EXPECT_EQ(WorkerCount(), 0);
  EXPECT_LE(peak.load(), 5);
  SetCoresForTest(1);
  {
    Worker a(job), b(job);  // two tasks are always admissible, even on one processor
    EXPECT_EQ(WorkerCount(), 2);
  }
  EXPECT_EQ(WorkerCount(), 0);
}

// A job whose tasks wait for each other may hold its waiters beyond the bound; others may not.
TEST(Balance, WaitersGetPlacesOfTheirOwn) {
  SetCoresForTest(2);  // three places
  Group waiting, plain;
  waiting.SetWaiters(1);
  std::atomic<bool> release{false};
  {
    Tasks held(waiting, 5, release);
    while (waiting.Count() < 4) std::this_thread::sleep_for(milliseconds(1));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(waiting.Count(), 4);  // three places and one waiter
    std::atomic<bool> more{false};
    std::thread other([&] {
      Worker a(plain), b(plain);  // its two, as always
      Worker c(plain);
      more = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(plain.Count(), 2);
    EXPECT_FALSE(more);
    release = true;
    other.join();
    EXPECT_TRUE(more);
  }
  waiting.Wait();
  EXPECT_EQ(WorkerCount(), 0);
}

// Each job may hold two tasks whatever the others hold (its neighbouring layers wait for each
// other); a free place goes to the waiting job that holds fewest; Wait waits for its own job.
TEST(Balance, JobsShareThePlacesFairly) {
  SetCoresForTest(5);  // six places
  Group a, b, c;
  std::atomic<bool> releaseA{false}, releaseB{false}, releaseC{false};
  {
    auto first = std::make_unique<Tasks>(a, 6, releaseA);
    Settle([&] { return a.Count() == 6; });
    EXPECT_EQ(a.Count(), 6);
    Tasks second(b, 3, releaseB);
    Tasks third(c, 2, releaseC);
    Settle([&] { return b.Count() == 2 && c.Count() == 2; });
    EXPECT_EQ(b.Count(), 2);  // beyond the six places: every job runs two
    EXPECT_EQ(c.Count(), 2);
    EXPECT_EQ(WorkerCount(), 10);
    // The first job ends: its places go to the job still waiting.
    releaseA = true;
    first.reset();
    a.Wait();
    Settle([&] { return b.Count() == 3; });
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(b.Count(), 3);
    // The second job's Wait returns while the third still runs.
    releaseB = true;
    b.Wait();
    EXPECT_EQ(c.Count(), 2);
    releaseC = true;
  }
  c.Wait();
  EXPECT_EQ(WorkerCount(), 0);
}

TEST(Balance, AFreePlaceGoesToTheJobHoldingFewest) {
  SetCoresForTest(5);  // six places
  Group a, b, c;
  std::atomic<bool> releaseA{false}, releaseB{false}, releaseC{false};
  {
    Tasks heldA(a, 3, releaseA), heldB(b, 2, releaseB), heldC(c, 1, releaseC);
    while (WorkerCount() < 6) std::this_thread::sleep_for(milliseconds(1));
    // a and b each want one more: a holds three, b two.
    std::atomic<bool> moreA{false}, moreB{false};
    std::thread wantA([&] {
      a.Add();
      moreA = true;
    });
    std::thread wantB([&] {
      b.Add();
      moreB = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(moreA);
    EXPECT_FALSE(moreB);
    releaseC = true;  // one place frees
    wantB.join();
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(moreA);
    releaseB = true;  // b's first two end
    wantA.join();
    EXPECT_TRUE(moreA);
    a.Remove();
    b.Remove();
    releaseA = true;
  }
  a.Wait();
  EXPECT_EQ(WorkerCount(), 0);
}

}  // namespace
}  // namespace balance
