// The agent: a local HTTP service that slices models for resin printers and delivers the plates.
// Usage: agent [port]   (default 18383). LUMENVAT_LISTEN_ADDRESS chooses the listen address
// (default 127.0.0.1; "0.0.0.0" opts in to every interface). Only programs of the user who
// started the agent may drive it; LUMENVAT_ALLOWED_USERS names others (user names or ids,
// separated by commas).

#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/hostclient/hostclient.hpp"
#include "app/mlog/mlog.hpp"
#include "cmd/agent/peer.hpp"
#include "cmd/agent/server.hpp"
#include "cmd/agent/state.hpp"
#include "cmd/agent/unfinished.hpp"

int main(int argc, char** argv) {
  // Render threads each get an allocator arena, whose free top the allocator gives back only
  // above its trim threshold, and that threshold otherwise grows with the largest buffer freed
  // (up to 64 MiB an arena). Fixed limits let an idle agent shrink back (see AgentState::Working);
  // screen buffers come from their own pool and are not affected.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // SIGTERM and SIGINT end the agent as GET /terminate does, removing half-written plates
  // first. They are blocked before any thread starts, so only the waiting thread takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  const int64_t cpus = std::max(1u, std::thread::hardware_concurrency());
  agent::AgentState state(cpus);
  std::thread([&state, ending] {
    int signal = 0;
    sigwait(&ending, &signal);
    state.RemoveUnfinished();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  agent::PlateRoster roster(tmp.string());
  state.SetRoster(&roster);
  // Outputs an agent killed in the middle left in the temporary directory (running agents hold
  // theirs) go, and so do plates and archives of ended agents kept longer than the setting says
  // (LUMENVAT_KEEP_HOURS, 24 by default, 0 for ever); in the background: a large plate takes a
  // moment to remove.
  std::chrono::hours keep(24);
  if (const char* hours = std::getenv("LUMENVAT_KEEP_HOURS"); hours && *hours) {
    keep = std::chrono::hours(std::max(0L, std::atol(hours)));
  }
  std::thread([tmp, keep] {
    for (const std::string& path : agent::RemoveAbandoned(tmp.string())) {
      mlog::Add("Agent", mlog::Notice, "Removed what an ended agent left unfinished:", path);
    }
    for (const std::string& path : agent::RemoveOldOutputs(tmp.string(), keep)) {
      mlog::Add("Agent", mlog::Notice, "Removed an old plate or archive:", path);
    }
  }).detach();

  agent::ServerSettings settings;
  if (argc > 1) settings.port = argv[1];
  if (const char* address = std::getenv("LUMENVAT_LISTEN_ADDRESS"); address && *address) {
    settings.address = address;
  }
  if (const char* users = std::getenv("LUMENVAT_ALLOWED_USERS"); users && *users) {
    // An unknown name opens the agent to nobody more; the others named still count.
    auto allowed = agent::ParseUsers(users);
    if (allowed) {
      settings.otherUsers = std::move(*allowed);
    } else {
      mlog::Add("Agent", mlog::Error, "LUMENVAT_ALLOWED_USERS is not used:", allowed.error());
    }
  }
  if (settings.user == 0) {
    mlog::Add("Agent", mlog::Warning,
              "Running as root: every request reads, writes and uploads files with root's "
              "rights. Start the agent as an ordinary user.");
  }

  // For tests of misbehaving printer hosts: every host time limit in milliseconds.
  if (const char* wait = std::getenv("LUMENVAT_HOST_WAIT_MS"); wait && std::atol(wait) > 0) {
    const std::chrono::milliseconds each(std::atol(wait));
    hostclient::SetHostLimits({each, each, each});
  }

  agent::Server server(state, settings);
  if (auto served = server.Run(); !served) {
    std::printf("Server -2 Could not setup server. %s\n", served.error().message().c_str());
  }
  return 0;
}
