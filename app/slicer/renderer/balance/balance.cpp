#include "app/slicer/renderer/balance/balance.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace balance {

// The process-wide side of the gate; every Group's fields are guarded by its lock too.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  int admitted = 0;             // over every group
  std::vector<Group*> waiting;  // groups with a caller blocked in Add

  bool Admissible(const Group& g) const {
    if (g.count_ < 2) return true;
    if (admitted > cores + g.waiters_) return false;
    for (const Group* other : waiting) {
      if (other != &g && other->count_ < g.count_) return false;  // its turn first
    }
    return true;
  }
};

namespace {
Gate& TheGate() {
  static Gate* gate = new Gate;  // never destroyed: detached tasks may end after main
  return *gate;
}
}  // namespace

void Group::Add() {
  Gate& gate = TheGate();
  std::unique_lock l(gate.lock);
  if (waiting_++ == 0) gate.waiting.push_back(this);
  gate.changed.wait(l, [&] { return gate.Admissible(*this); });
  if (--waiting_ == 0) std::erase(gate.waiting, this);
  ++count_;
  ++gate.admitted;
  // Leaving the waiting list can make another job's task admissible.
  gate.changed.notify_all();
}

void Group::Remove() {
  Gate& gate = TheGate();
  std::lock_guard l(gate.lock);
  if (count_ > 0) --count_;
  if (gate.admitted > 0) --gate.admitted;
  // Notified under the lock: Wait must not return (and the group go) while a task is still in
  // here.
  gate.changed.notify_all();
}

void Group::SetWaiters(int n) {
  Gate& gate = TheGate();
  {
    std::lock_guard l(gate.lock);
    waiters_ = std::max(0, n);
  }
  gate.changed.notify_all();
}

void Group::Wait() {
  Gate& gate = TheGate();
  std::unique_lock l(gate.lock);
  gate.changed.wait(l, [&] { return count_ == 0; });
}

int Group::Count() const {
  std::lock_guard l(TheGate().lock);
  return count_;
}

int Cores() {
  std::lock_guard l(TheGate().lock);
  return TheGate().cores;
}

int WorkerCount() {
  std::lock_guard l(TheGate().lock);
  return TheGate().admitted;
}

void SetCoresForTest(int n) {
  Gate& gate = TheGate();
  {
    std::lock_guard l(gate.lock);
    gate.cores = std::max(1, n);
  }
  gate.changed.notify_all();
}

}  // namespace balance
