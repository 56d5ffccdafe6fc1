// A test fixture with printersim (its built-in host documents, a data directory of its own) and
// the agent (temporary files in a directory of the test's own), both as processes on free
// loopback ports. The test target defines PRINTERSIM_PATH and AGENT_PATH.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/printersim/launch.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"

namespace testsupport {

class HostAndAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = MakeTempDir("simdata");
    tmp_ = MakeTempDir("agenttmp");
    auto sim = printersim::Process::Start(
        PRINTERSIM_PATH, {"--bind", "127.0.0.1", "--no-mdns", "--no-ssdp", "--data", data_});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_.emplace(std::move(*sim));
    printer_ = "127.0.0.1:" + std::to_string(sim_->port());
    agent_.emplace(AGENT_PATH, std::vector<std::string>{},
                   std::vector<std::string>{"TMPDIR=" + tmp_});
    ASSERT_TRUE(agent_->ready());
  }
  void TearDown() override {
    agent_.reset();
    sim_.reset();
    std::filesystem::remove_all(data_);
    std::filesystem::remove_all(tmp_);
  }

  // printersim's list of the uploads it received.
  nlohmann::json Uploads() const {
    httplib::Client client("127.0.0.1", sim_->port());
    auto res = client.Get("/uploads");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  // The plate directories the agent has left in its temporary directory.
  std::vector<std::string> PlateDirs() const {
    std::vector<std::string> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      if (entry.path().filename().string().starts_with("slicer")) dirs.push_back(entry.path());
    }
    return dirs;
  }

  std::string data_, tmp_, printer_;
  std::optional<printersim::Process> sim_;
  std::optional<AgentProcess> agent_;
};

}  // namespace testsupport
