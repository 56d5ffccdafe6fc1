// The process-wide worker gate: admits at most (logical processors + 1) render tasks at once and
// counts them, so a job's driver can wait until every task it started has ended.
#pragma once

namespace balance {

// Blocks while more than Cores() tasks are admitted, then admits the caller's task. The last
// check and the admission are one critical section, so concurrent producers never overshoot.
void WorkerAdd();
// Ends one admitted task. Every WorkerAdd is matched by exactly one WorkerRemove.
void WorkerRemove();
// Returns once no admitted task is left.
void Wait();
// Forgets the count of admitted tasks (after a job, once Wait returned).
void Reset();

// The number of logical processors (at least 1), taken at start-up.
int Cores();
// Tasks admitted now.
int WorkerCount();
// Replaces the processor count, for tests; n below 1 counts as 1.
void SetCoresForTest(int n);

// Admits a task for its lifetime.
class Worker {
 public:
  Worker() { WorkerAdd(); }
  ~Worker() { WorkerRemove(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
};

}  // namespace balance
