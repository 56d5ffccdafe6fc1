#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/discovery/discovery.hpp"
#include "cmd/printersim/launch.hpp"

namespace discovery {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What run writes to standard output.
std::string CaptureStdout(const std::function<void()>& run) {
  fs::path path = fs::temp_directory_path() / ("getjson-" + std::to_string(getpid()));
  std::fflush(stdout);
  int saved = dup(1);
  FILE* file = std::fopen(path.c_str(), "w+");
  dup2(fileno(file), 1);
  run();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(path);
  return text.str();
}

// A loopback TCP listener; the kernel completes connections that nobody answers.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(fd, 4);
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    port = ntohs(local.sin_port);
  }
  ~Listener() { close(fd); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  int fd = -1;
  uint16_t port = 0;
};

TEST(GetJSON, ReadsTheFirstValueOfTheHostsDocuments) {
  fs::path data = fs::temp_directory_path() / ("getjson-data-" + std::to_string(getpid()));
  fs::create_directories(data);
  std::ofstream(data / "machine.json") << R"({"Name":"A","XYRes":35} and then some text)";
  auto sim = printersim::Process::Start(
      PRINTERSIM_PATH, {"--bind", "127.0.0.1", "--no-mdns", "--no-ssdp", "--data", data.string()});
  ASSERT_TRUE(sim) << sim.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(sim->port());

  auto machine = GetJSON(base + "/json/db/machine.json");
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_EQ(*machine, (nlohmann::json{{"Name", "A"}, {"XYRes", 35}}));

  auto profiles = GetJSON(base + "/json/db/profiles.json");
  ASSERT_TRUE(profiles) << profiles.error().message();
  EXPECT_EQ(profiles->size(), 3u);

  // An error page is a decoding failure, not an unresponsive host.
  std::string printed = CaptureStdout([&] { EXPECT_FALSE(GetJSON(base + "/no/such/page")); });
  EXPECT_EQ(printed, "");
  fs::remove_all(data);
}

TEST(GetJSON, UnreachableHostPrintsAndFails) {
  uint16_t closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closed_port) + "/json/db/machine.json";
  status::Result<nlohmann::json> got;
  std::string printed = CaptureStdout([&] { got = GetJSON(url); });
  ASSERT_FALSE(got);
  EXPECT_EQ(printed, "LumenVat does NOT respond. " + got.error().message() + "\n");
  EXPECT_EQ(got.error().message(),
            "printer 127.0.0.1:" + std::to_string(closed_port) + " refused the connection");
}

TEST(GetJSON, TimeLimitCoversTheWholeRequest) {
  // A host that accepts and never answers.
  Listener silent;
  auto start = Clock::now();
  std::string printed = CaptureStdout([&] {
    EXPECT_FALSE(GetJSON(silent.Url("/json/db/machine.json"), std::chrono::milliseconds(500)));
  });
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(printed.starts_with("LumenVat does NOT respond. ")) << printed;

  // A host that answers one byte every 100 ms: every wait is short, the whole is not.
  Listener drip;
  std::thread server([&] {
    int client = accept(drip.fd, nullptr, nullptr);
    char request[1024];
    (void)!read(client, request, sizeof request);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[";
    (void)!send(client, head.data(), head.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (send(client, "1", 1, MSG_NOSIGNAL) != 1) break;
    }
    close(client);
  });
  start = Clock::now();
  CaptureStdout([&] { EXPECT_FALSE(GetJSON(drip.Url("/"), std::chrono::milliseconds(500))); });
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  server.join();
}

}  // namespace
}  // namespace discovery
