/*
 * Runs eight threads through a two-place gate while recording peak occupancy, and checks that
 * replacing the job record leaves the earlier one intact.
 */
#include "cmd/agent/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(VectorGate, NeverAdmitsMoreThanPool) {
  VectorGate gate(2);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      VectorGate::Ticket ticket = gate.Enter();
      int now = ++inside;
      // A failed exchange reloads seen, so the loop ends once most is at least now.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Holding the place lets two threads overlap; without overlap the peak could stay at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      // Drops before the ticket's destructor frees the place, so inside never exceeds the holders.
      --inside;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(gate.Running(), 0);
}

TEST(AgentState, NewJobReplacesTheRecord) {
  AgentState state(2);
  auto first = state.SliceEngine();
  first->StoreLayerCount(12);
  auto second = state.NewSliceEngine();
  EXPECT_NE(first, second);
  EXPECT_EQ(state.SliceEngine(), second);
  EXPECT_EQ(second->Info().at("layerCount"), "0");
  EXPECT_EQ(first->Info().at("layerCount"), "12");  // a reader's old record stays valid
}

}  // namespace
}  // namespace agent
