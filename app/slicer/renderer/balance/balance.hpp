// The worker gate: bounds how many render tasks run in the whole process (logical processors
// + 1), shares that bound fairly between the jobs running at once, and counts each job's tasks
// so that a job's driver waits for its own tasks only.
#pragma once

namespace balance {

// The tasks of one job (render tasks, the preview, hollowing writes). Thread-safe. It must
// outlive its admitted tasks: destroy it only after Wait.
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Blocks until this job may start one more task, then admits it. A job may always hold two
  // tasks (neighbouring layers wait for each other, so fewer could stall it); beyond that a task
  // is admitted while the process holds at most Cores() tasks (plus the job's waiters), and a free
  // place goes to the waiting job that holds fewest. The last check and the admission are one
  // critical section.
  void Add();
  // Declares that `n` of this job's tasks spend most of their time waiting for another of its
  // tasks (with inter-layer anti-aliasing, the newest drawn layer waits for the next one): the
  // job may then hold n tasks beyond the process bound, so the processors stay busy.
  void SetWaiters(int n);
  // Ends one admitted task. Every Add is matched by exactly one Remove.
  void Remove();
  // Returns once no task of this job is admitted.
  void Wait();
  // This job's admitted tasks.
  int Count() const;

 private:
  friend struct Gate;
  int count_ = 0;    // admitted tasks
  int waiting_ = 0;  // callers blocked in Add
  int waiters_ = 0;  // admitted tasks that mostly wait (SetWaiters)
};

// Admits a task of `group` for its lifetime.
class Worker {
 public:
  explicit Worker(Group& group) : group_(group) { group_.Add(); }
  ~Worker() { group_.Remove(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

 private:
  Group& group_;
};

// The number of logical processors (at least 1), taken at start-up.
int Cores();
// Tasks admitted now, over every job.
int WorkerCount();
// Replaces the processor count, for tests; n below 1 counts as 1.
void SetCoresForTest(int n);

}  // namespace balance
