#include "app/slicer/renderer/balance/balance.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace balance {

namespace {

int startCores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

std::mutex workerLock;  // guards everything below
std::condition_variable changed;
int cores = startCores();
int workerCount = 0;
int workerGroup = 0;  // tasks admitted and not yet ended, for Wait

}  // namespace

void WorkerAdd() {
  std::unique_lock lock(workerLock);
  changed.wait(lock, [] { return workerCount <= cores; });
  ++workerCount;
  ++workerGroup;
}

void WorkerRemove() {
  // Notified under the lock: a detached task may end last, and Wait must not return (and the
  // program end, destroying `changed`) while the task is still inside the notification.
  std::lock_guard lock(workerLock);
  if (workerCount > 0) --workerCount;
  if (workerGroup > 0) --workerGroup;
  changed.notify_all();
}

void Wait() {
  std::unique_lock lock(workerLock);
  changed.wait(lock, [] { return workerGroup == 0; });
}

void Reset() {
  {
    std::lock_guard lock(workerLock);
    workerCount = 0;
  }
  changed.notify_all();
}

int Cores() {
  std::lock_guard lock(workerLock);
  return cores;
}

int WorkerCount() {
  std::lock_guard lock(workerLock);
  return workerCount;
}

void SetCoresForTest(int n) {
  {
    std::lock_guard lock(workerLock);
    cores = std::max(1, n);
  }
  changed.notify_all();
}

}  // namespace balance
