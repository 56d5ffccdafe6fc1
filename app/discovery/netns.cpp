/*
 * Runs a callback in a forked child that has a network namespace of its own, with loopback up, and
 * returns the text the callback gave. One pipe carries either that text or the reason the
 * namespace could not be had, and the child's exit code tells which. The caller's own namespace
 * stays as it was, since the change is made after the fork.
 */
#include "app/discovery/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/syserror/syserror.hpp"

namespace discovery::netns {
namespace {

constexpr int kSkip = 77;

// The text must go in with a single write, as the kernel takes an id map whole; a short write
// counts as failure.
bool WriteFile(const char* path, std::string_view text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers an empty text on success, else why the namespace cannot be had.
std::string EnterNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    int first = errno;
    // Both ids are read before entering the user namespace, where ids not yet mapped show up as
    // the overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("cannot create a network namespace: ") + syserror::Explain(first) +
             ", with a user namespace: " + syserror::Explain(errno);
    }
    // The kernel lets an unprivileged process write gid_map only after setgroups is denied. With
    // uid 1000 the uid map reads "0 1000 1": one id, 1000 outside, is 0 inside.
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return std::string("cannot map ids in the user namespace: ") + syserror::Explain(errno);
    }
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket in the namespace: ") + syserror::Explain(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    why = std::string("cannot read loopback flags: ") + syserror::Explain(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      why = std::string("cannot bring loopback up with multicast: ") + syserror::Explain(errno);
    }
  }
  close(fd);
  return why;
}

}  // namespace

Outcome RunIsolated(const std::function<std::string()>& body) {
  Outcome outcome;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    outcome.exit_code = -1;
    outcome.output = std::string("cannot make a pipe: ") + syserror::Explain(errno);
    return outcome;
  }
  pid_t child = fork();
  if (child < 0) {
    outcome.exit_code = -1;
    outcome.output = std::string("cannot start a process: ") + syserror::Explain(errno);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return outcome;
  }
  if (child == 0) {
    close(pipe_fds[0]);
    if (std::string why = EnterNamespace(); !why.empty()) {
      WriteAll(pipe_fds[1], why);
      _exit(kSkip);
    }
    WriteAll(pipe_fds[1], body());
    // Leaving through _exit skips the exit handlers and stdio buffers copied from the parent,
    // which would otherwise run or be written twice.
    _exit(0);
  }
  // While the parent holds this write end, its read loop would not see the end of the text.
  close(pipe_fds[1]);
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) {
    outcome.exit_code = WEXITSTATUS(wait_status);
    outcome.skipped = outcome.exit_code == kSkip;
  } else {
    // A child killed by signal 9 gives 137, as a shell would report it.
    outcome.exit_code = 128 + (WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
  }
  return outcome;
}

}  // namespace discovery::netns
