/*
 * Starts a program with its standard output on a pipe and learns its port from the first line it
 * prints. Start reads that line itself, then hands the pipe to a thread that copies the rest to
 * standard error. Stop works in the opposite direction: it ends the child, joins the thread and
 * closes the pipe.
 */
#include "tests/support/printersim_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/syserror/syserror.hpp"

extern char** environ;

namespace printersim {

status::Result<Process> Process::Start(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  args.push_back("--port");
  args.push_back("0");
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change or grow before the
  // spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes as its
  // standard output does not carry the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return status::Fail("cannot start " + program + ": " + syserror::Explain(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the write end, reads from the pipe would never reach its end.
  close(fds[1]);
  if (failed != 0) {
    close(fds[0]);
    return status::Fail("cannot start " + program + ": " + syserror::Explain(failed));
  }
  // From here `process` owns the child and the pipe, so every early return below stops the one and
  // closes the other.
  Process process(pid, fds[0], 0);

  // The first line is "listening on <address>:<port>".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return status::Fail(program + " did not name its port");
    pollfd wait{process.out_, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check.
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reads single bytes so that nothing after the newline is taken from the drain thread.
    if (read(process.out_, &c, 1) != 1)
      return status::Fail(program + " ended before naming its port");
    line += c;
  }
  size_t colon = line.rfind(':');
  if (!line.starts_with("listening on ") || colon == std::string::npos) {
    return status::Fail(program + " said: " + line);
  }
  process.port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  // Captures the descriptor by value, because `process` is moved away on return while the thread
  // runs on.
  process.drain_ = std::thread([fd = process.out_] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)!write(STDERR_FILENO, buffer, static_cast<size_t>(n));
    }
  });
  return process;
}

// With pid_ and out_ at -1 and no thread left, stopping the source does nothing.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_), out_(other.out_), port_(other.port_), drain_(std::move(other.drain_)) {
  other.pid_ = -1;
  other.out_ = -1;
}

Process::~Process() { Stop(); }

// Returns the status as waitpid gives it, to be taken apart with WIFEXITED and WEXITSTATUS. A
// second call finds nothing left to stop and returns 0.
int Process::Stop() {
  int wait_status = Reap();
  // The pipe reaches its end once the program and its children are gone.
  if (drain_.joinable()) drain_.join();
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
  return wait_status;
}

int Process::Reap() {
  if (pid_ <= 0) return 0;
  kill(pid_, SIGTERM);
  int wait_status = 0;
  // 500 tries 10 ms apart make the 5 s of grace before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return wait_status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &wait_status, 0);
  pid_ = -1;
  return wait_status;
}

}  // namespace printersim
