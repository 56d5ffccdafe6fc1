/*
 * Runs a program as a child process for a test, with its output going to files in a directory made
 * for that run. The constructor settles the port, forks and, if asked, polls until the port
 * accepts a connection or the child ends. pid_ is the state the methods share: it is positive
 * while the child has yet to be reaped and -1 once the constructor or WaitExit has reaped it, so
 * that no later wait or signal goes to a reused process id. The output has to be read before the
 * destructor removes the directory.
 */
#include "tests/support/agent_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program, and it must stand outside the namespace to name
// the C library's variable.
extern char** environ;

namespace testsupport {

namespace {

// A file that cannot be opened reads as empty, and one still being written gives what it holds so
// far.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

AgentProcess::AgentProcess(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> env, bool wait_ready) {
  if (args.empty()) {
    port_ = FreePort();
    args.push_back(std::to_string(port_));
  } else {
    // A first argument that is not a number gives port 0, which does no harm when wait_ready is
    // false, as in RunToEnd.
    port_ = std::atoi(args.front().c_str());
  }
  char tmpl[] = "/tmp/agent-test-XXXXXX";
  dir_ = mkdtemp(tmpl);

  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());

  pid_ = fork();
  if (pid_ == 0) {
    int out = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and stdio buffers that fork copied from the test process.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (!wait_ready) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Accepts(port_)) {
      ready_ = true;
      return;
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    // Ended as a user ends it, so it clears what it keeps in the temporary directory (its
    // list of kept outputs); killed only if it does not end.
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool ended = false;
    // waitpid gives 0 while the child runs; its id or an error ends the loop.
    while (!(ended = waitpid(pid_, nullptr, WNOHANG) != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

httplib::Client AgentProcess::Client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(20);
  return client;
}

// Returns the exit code, or -1 for a timeout, a death by signal or a child already reaped. After a
// timeout pid_ is kept, so the call can be repeated.
int AgentProcess::WaitExit(int seconds) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string AgentProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string AgentProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }

Outcome RunToEnd(const std::string& program, std::vector<std::string> args, int seconds) {
  AgentProcess run(program, std::move(args), {}, false);
  Outcome o;
  o.status = run.WaitExit(seconds);
  o.out = run.Stdout();
  o.err = run.Stderr();
  return o;
}

}  // namespace testsupport
