// Slice jobs of the agent (a process, with printersim as the host) when the disk fills up or
// the agent is paused or ended at a random moment: the job fails with a clear error or
// finishes, and no half-written layer, plate or archive is ever left under its final name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/defaults/defaults.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/printersim_launch.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// What a plate directory must look like whatever happened to its job: every layer image under
// its final name decodes whole, no temporary file is left (unless the agent was killed while it
// wrote one) and plate.json is there only beside every layer it counts. Answers the problems
// found.
std::string CheckPlateDir(const fs::path& dir, bool killed = false) {
  std::string problems;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!killed && name.find(".tmp") != std::string::npos) {
      problems += "temporary file " + name + "\n";
    }
    if (name.ends_with(".png") && !testsupport::DecodePngFile(entry.path())) {
      problems += "layer image " + name + " does not decode\n";
    }
  }
  if (fs::exists(dir / "plate.json")) {
    auto plate = nlohmann::json::parse(testsupport::ReadAll(dir / "plate.json"), nullptr, false);
    if (!plate.is_object() || !plate["LayersCount"].is_number_integer()) {
      problems += "plate.json unreadable\n";
    } else {
      for (int64_t n = 1; n <= plate["LayersCount"].get<int64_t>(); ++n) {
        if (!fs::exists(dir / (std::to_string(n) + ".png"))) {
          problems += "plate.json without layer " + std::to_string(n) + "\n";
          break;
        }
      }
    }
  }
  return problems;
}

// Polls until `done` holds or `seconds` pass; answers whether it held.
template <typename Done>
bool WaitUntil(Done done, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// printersim and the agent, whose temporary directory `tmp_` a test may first make small.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testsupport::MakeTempDir("simdata");
    tmp_ = testsupport::MakeTempDir("agenttmp");
    work_ = testsupport::MakeTempDir("jobwork");
    model_ = fs::path(work_) / "box.stl";
    testsupport::WriteBoxStl(model_, -5, -3, 5, 3, 1);  // 20 layers of 50 µm
    auto sim = printersim::Process::Start(
        PRINTERSIM_PATH, {"--bind", "127.0.0.1", "--no-mdns", "--no-ssdp", "--data", data_});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_.emplace(std::move(*sim));
    printer_ = "127.0.0.1:" + std::to_string(sim_->port());
  }
  void TearDown() override {
    agent_.reset();
    sim_.reset();
    if (mounted_) umount2(tmp_.c_str(), MNT_DETACH);
    fs::remove_all(tmp_);
    fs::remove_all(data_);
    fs::remove_all(work_);
  }
  // printersim's profiles, with the printer's mask ignored: a plate's options.json is then small
  // instead of 50 MB.
  // The built-in profiles without the mask, and profile 9: profile 1 hollowed.
  void UseProfilesWithoutMask() {
    auto profiles = nlohmann::json::parse(defaults::kProfilesJSON);
    for (auto& profile : profiles) profile["IgnoreMask"] = 1;
    nlohmann::json hollowed = profiles[0];
    hollowed["ProfileID"] = 9;
    hollowed["HatchingType"] = 2;
    hollowed["HatchingOuterWall"] = 8;
    hollowed["HatchingWall"] = 4;
    hollowed["HatchingGap"] = 20;
    hollowed["HatchingTopCap"] = 3;
    hollowed["HatchingBottomCap"] = 3;
    profiles.push_back(hollowed);
    std::ofstream(fs::path(data_) / "profiles.json") << profiles.dump();
  }
  void StartAgent() {
    agent_.emplace(AGENT_PATH, std::vector<std::string>{},
                   std::vector<std::string>{"TMPDIR=" + tmp_});
    ASSERT_TRUE(agent_->ready());
  }
  // Waits until the job writing `dir` has ended: its plate is complete (progress 100) or
  // progress tells why it failed ("error"). Answers the last progress seen.
  nlohmann::json WaitForJob(const fs::path& dir) {
    auto client = agent_->Client();
    nlohmann::json progress;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      if (auto res = client.Get("/slice")) progress = nlohmann::json::parse(res->body);
      if (progress.value("percentage", "") == "100" && fs::exists(dir / "plate.json")) break;
      if (progress.contains("error")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return progress;
  }
  std::vector<fs::path> Entries() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      // Not the list of kept outputs each running agent holds there.
      if (!entry.path().filename().string().starts_with("lumenvat-kept-")) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  std::string data_, tmp_, work_, printer_;
  fs::path model_;
  bool mounted_ = false;
  std::optional<printersim::Process> sim_;
  std::optional<testsupport::AgentProcess> agent_;
};

// Two disks: one too small for the plate's settings, one that fills up while layers are
// written. The profiles ignore the printer's mask, which would make options.json 50 MB.
TEST_F(Jobs, AFullDiskFailsTheJobAndPublishesNothingHalfWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  UseProfilesWithoutMask();
  testsupport::WriteBoxStl(model_, -30, -20, 30, 20, 2);  // 40 layers of 50 µm, 92 KB each
  for (const char* size : {"size=4k", "size=1m"}) {
    SCOPED_TRACE(size);
    if (mount("tmpfs", tmp_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size) != 0) {
      GTEST_SKIP() << "a small tmpfs cannot be mounted here";
    }
    mounted_ = true;
    StartAgent();
    auto client = agent_->Client();
    client.set_read_timeout(120);

    // A preview: it fails, says why, and its directory goes, for it holds no plate.
    auto started = client.Post(
        "/slice/preview",
        httplib::Params{{"printer", printer_}, {"profile", "1"}, {"stl", model_.string()}});
    ASSERT_TRUE(started);
    if (started->status == 200) {
      const fs::path dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
      nlohmann::json progress = WaitForJob(dir);
      EXPECT_NE(progress["percentage"], "100") << progress.dump();
      EXPECT_TRUE(progress.contains("error")) << progress.dump();
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (fs::exists(dir) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(started->status, 500);
      EXPECT_THAT(agent_->Stdout(),
                  HasSubstr("Error slice source file: cannot write the plate: cannot write "));
    }
    EXPECT_THAT(client.Get("/log")->body, HasSubstr("the disk is full"));

    // A slice to the host: fails with a message, leaves nothing, sends nothing.
    auto sliced = client.Post(
        "/slice",
        httplib::Params{
            {"printer", printer_}, {"profile", "1"}, {"stl", model_.string()}, {"name", "full"}});
    ASSERT_TRUE(sliced);
    EXPECT_EQ(sliced->status, 500);
    EXPECT_THAT(agent_->Stdout(), HasSubstr("Error processing file: "));
    for (const fs::path& left : Entries()) ADD_FAILURE() << "left behind: " << left;
    httplib::Client host("127.0.0.1", sim_->port());
    EXPECT_EQ(nlohmann::json::parse(host.Get("/uploads")->body), nlohmann::json::array());

    agent_.reset();
    ASSERT_EQ(umount2(tmp_.c_str(), MNT_DETACH), 0);
    mounted_ = false;
  }
}

// The agent paused, asked to end, sent SIGTERM or killed at a random moment of a preview or of
// a slice to the host, plain or hollowed. A paused job finishes; an agent that is ended leaves no
// unfinished plate directory; a killed one leaves no half-written layer or plate under its final
// name, and the next agent started removes what it left unfinished.
TEST_F(Jobs, PausedOrEndedAtRandomMoments) {
  UseProfilesWithoutMask();
  testsupport::WriteBoxStl(model_, -30, -20, 30, 20, 2);  // 40 layers
  enum class Act { Pause, Terminate, SigTerm, Kill };
  struct Case {
    const char* what;
    Act act;
    bool preview;               // else POST /slice
    const char* profile = "1";  // 9: hollowed
  };
  const Case cases[] = {
      {"pause a preview", Act::Pause, true},
      {"pause a slice", Act::Pause, false},
      {"terminate a preview", Act::Terminate, true},
      {"SIGTERM a slice", Act::SigTerm, false},
      {"kill a preview", Act::Kill, true},
      {"pause a hollowed preview", Act::Pause, true, "9"},
      {"terminate a hollowed slice", Act::Terminate, false, "9"},
      {"kill a hollowed slice", Act::Kill, false, "9"},
  };
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (const Case& c : cases) {
    const int delay_ms = std::uniform_int_distribution<int>(0, 1000)(random);
    SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(delay_ms) + " ms (seed " +
                 std::to_string(seed) + ")");
    StartAgent();
    std::optional<httplib::Result> sliced;
    std::thread slicing;
    fs::path preview_dir;
    if (c.preview) {
      auto started = agent_->Client().Post(
          "/slice/preview",
          httplib::Params{{"printer", printer_}, {"profile", c.profile}, {"stl", model_.string()}});
      ASSERT_TRUE(started && started->status == 200);
      preview_dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
    } else {
      slicing = std::thread([&] {
        auto client = agent_->Client();
        client.set_read_timeout(120);
        sliced = client.Post("/slice", httplib::Params{{"printer", printer_},
                                                       {"profile", c.profile},
                                                       {"stl", model_.string()},
                                                       {"name", "box"}});
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    switch (c.act) {
      case Act::Pause:
        kill(agent_->pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(agent_->pid(), SIGCONT);
        break;
      case Act::Terminate:
        (void)agent_->Client().Get("/terminate");
        break;
      case Act::SigTerm:
        kill(agent_->pid(), SIGTERM);
        break;
      case Act::Kill:
        kill(agent_->pid(), SIGKILL);
        break;
    }
    if (c.act == Act::Pause) {
      if (c.preview) {
        WaitForJob(preview_dir);
        EXPECT_TRUE(fs::exists(preview_dir / "plate.json"));
        std::ifstream options(preview_dir / "options.json");
        EXPECT_EQ(nlohmann::json::parse(options).value("Hatching", 0),
                  c.profile == std::string("9") ? 2 : 0);
      }
    } else {
      EXPECT_EQ(agent_->WaitExit(5), c.act == Act::Kill ? -1 : 0);
    }
    if (slicing.joinable()) slicing.join();
    if (c.act == Act::Pause && !c.preview) {
      ASSERT_TRUE(sliced && *sliced);
      EXPECT_EQ((*sliced)->status, 200);
    }
    if (c.act == Act::Kill) {
      // A killed agent cannot clean up: the next one started on the directory removes what it
      // left unfinished.
      agent_.reset();
      StartAgent();
      EXPECT_TRUE(WaitUntil(
          [&] {
            return std::ranges::none_of(Entries(), [](const fs::path& p) {
              return p.filename().string().ends_with(".unfinished");
            });
          },
          20));
    }
    // What is left: complete plates (a preview that ended before); never a half-written file
    // under its final name.
    for (const fs::path& left : Entries()) {
      if (!fs::is_directory(left)) {
        ADD_FAILURE() << "left behind: " << left;
        fs::remove(left);
        continue;
      }
      EXPECT_EQ(CheckPlateDir(left, c.act == Act::Kill), "") << left;
      EXPECT_TRUE(fs::exists(left / "plate.json")) << "unfinished plate left: " << left;
      fs::remove_all(left);
    }
    agent_.reset();
  }
}

// An agent killed in the middle of a slice cannot clean up: the next agent started on the same
// temporary directory removes its plate directory, while a second agent that shares the
// directory keeps both its finished plate and the one it is still writing.
TEST_F(Jobs, WhatAKilledAgentLeftGoesAtTheNextStartOtherAgentsPlatesStay) {
  UseProfilesWithoutMask();
  const fs::path small = fs::path(work_) / "small.stl";
  testsupport::WriteBoxStl(small, -5, -3, 5, 3, 1);        // 20 layers
  testsupport::WriteBoxStl(model_, -30, -20, 30, 20, 10);  // 200 layers
  auto preview = [&](testsupport::AgentProcess& agent, const fs::path& model) -> fs::path {
    auto started = agent.Client().Post(
        "/slice/preview",
        httplib::Params{{"printer", printer_}, {"profile", "1"}, {"stl", model.string()}});
    if (!started || started->status != 200) return {};
    return nlohmann::json::parse(started->body)["path"].get<std::string>();
  };
  auto mark = [](const fs::path& dir) { return fs::path(dir.string() + ".unfinished"); };

  testsupport::AgentProcess other(AGENT_PATH, {}, {"TMPDIR=" + tmp_});
  ASSERT_TRUE(other.ready());
  const fs::path finished = preview(other, small);
  ASSERT_FALSE(finished.empty());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(finished / "plate.json"); }, 60));
  const fs::path writing = preview(other, model_);
  ASSERT_FALSE(writing.empty());
  kill(other.pid(), SIGSTOP);  // alive, and its plate unfinished, while the next agent starts

  StartAgent();
  const fs::path killed = preview(*agent_, model_);
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(killed / "1.png"); }, 60));
  kill(agent_->pid(), SIGKILL);
  EXPECT_EQ(agent_->WaitExit(5), -1);
  agent_.reset();
  ASSERT_FALSE(fs::exists(killed / "plate.json")) << "the job ended before the kill";
  EXPECT_TRUE(fs::exists(mark(killed)));

  StartAgent();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(killed) && !fs::exists(mark(killed)); }, 20))
      << killed << " is still there";
  EXPECT_TRUE(fs::exists(writing / "options.json"));
  EXPECT_TRUE(fs::exists(mark(writing)));
  EXPECT_EQ(CheckPlateDir(finished), "");
  EXPECT_TRUE(fs::exists(finished / "plate.json"));

  kill(other.pid(), SIGCONT);
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(writing / "plate.json"); }, 120));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(mark(writing)); }, 10));
  EXPECT_EQ(CheckPlateDir(writing), "");
}

}  // namespace
