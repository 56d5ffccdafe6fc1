/*
 * Runs GetJSON over loopback against a simulator process and scripted hosts, and checks the value
 * it returns, the text it prints and the time it takes. Printed text is collected by
 * CaptureStdout, which points descriptor 1 at a temporary file while a callback runs. The cases
 * cover a good answer, an error page, a closed port and two kinds of slow host.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/discovery/discovery.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/printersim_launch.hpp"

namespace discovery {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What run writes to standard output.
std::string CaptureStdout(const std::function<void()>& run) {
  fs::path path = fs::temp_directory_path() / ("getjson-" + std::to_string(getpid()));
  // Text still buffered from before belongs to the real output; unflushed, it would end up in the
  // file.
  std::fflush(stdout);
  int saved = dup(1);
  FILE* file = std::fopen(path.c_str(), "w+");
  dup2(fileno(file), 1);
  run();
  // The same flush is needed before descriptor 1 is put back, or what run printed could go to the
  // real output and be missing here.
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

using testsupport::FaultyHost;

// "http://<host's address><path>".
std::string Url(const FaultyHost& host, const std::string& path) {
  return "http://" + host.address() + path;
}

TEST(GetJSON, ReadsTheFirstValueOfTheHostsDocuments) {
  fs::path data = fs::temp_directory_path() / ("getjson-data-" + std::to_string(getpid()));
  fs::create_directories(data);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // simulator starts. The words after the object check that reading stops after the first value.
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
    FaultyHost gone(testsupport::Silent);
    // The port is noted while the host lives; once the block ends nothing listens there, and
    // connecting is refused.
    closed_port = gone.port();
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
  FaultyHost silent(testsupport::Silent);
  auto start = Clock::now();
  std::string printed = CaptureStdout([&] {
    EXPECT_FALSE(GetJSON(Url(silent, "/json/db/machine.json"), std::chrono::milliseconds(500)));
  });
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(printed.starts_with("LumenVat does NOT respond. ")) << printed;

  // A host that answers one byte every 100 ms: every wait is short, the whole is not.
  FaultyHost drip([](FaultyHost& host, int conn) {
    FaultyHost::Read(conn, 1 << 20, true);
    // The header promises 40 bytes but at most 31 are sent, "[" and thirty "1", so the answer
    // cannot complete. The drip lasts about 3 s, and finishing within 1.5 s shows that GetJSON
    // gave up at its own deadline.
    FaultyHost::Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[");
    for (int i = 0; i < 30 && !host.Stopped(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      FaultyHost::Send(conn, "1");
    }
  });
  start = Clock::now();
  CaptureStdout([&] { EXPECT_FALSE(GetJSON(Url(drip, "/"), std::chrono::milliseconds(500))); });
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
}  // namespace discovery
