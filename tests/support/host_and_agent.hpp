// A test fixture with printersim (its built-in host documents, a data directory of its own) and
// the agent (temporary files in a directory of the test's own), both as processes on free
// loopback ports. The test target defines PRINTERSIM_PATH and AGENT_PATH.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/host.hpp"

namespace testsupport {

class HostAndAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = MakeTempDir("agenttmp");
    auto host = Host::Start(PRINTERSIM_PATH);
    ASSERT_TRUE(host) << host.error().message();
    host_.emplace(std::move(*host));
    data_ = host_->data();
    printer_ = host_->address();
    agent_.emplace(AGENT_PATH, std::vector<std::string>{},
                   std::vector<std::string>{"TMPDIR=" + tmp_});
    ASSERT_TRUE(agent_->ready());
  }
  void TearDown() override {
    agent_.reset();
    host_.reset();
    std::filesystem::remove_all(tmp_);
  }

  // printersim's list of the uploads it received.
  nlohmann::json Uploads() const { return nlohmann::json::parse(host_->UploadsText()); }
  // The plate directories the agent has left in its temporary directory.
  std::vector<std::string> PlateDirs() const {
    std::vector<std::string> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      if (entry.path().filename().string().starts_with("slicer")) dirs.push_back(entry.path());
    }
    return dirs;
  }

  std::string data_, tmp_, printer_;
  std::optional<Host> host_;
  std::optional<AgentProcess> agent_;
};

}  // namespace testsupport
