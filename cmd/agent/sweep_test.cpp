#include "cmd/agent/sweep.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sweep_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A plate directory finished `age` ago (its plate.json written then); unfinished without one.
  fs::path Plate(const std::string& name, hours age, bool finished = true) {
    fs::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "1.png") << "layer";
    if (finished) {
      std::ofstream(dir_ / name / "plate.json") << "{}";
      fs::last_write_time(dir_ / name / "plate.json", fs::file_time_type::clock::now() - age);
    }
    return dir_ / name;
  }
  fs::path Archive(const std::string& name, hours age) {
    std::ofstream(dir_ / name) << "zip";
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
    return dir_ / name;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(Sweep, OldOutputsGoYoungOnesAndThoseOfRunningAgentsStay) {
  const fs::path old = Plate("slicerOLD001", hours(48));
  Plate("slicerNEW001", hours(1));
  Plate("slicerPART01", hours(48), false);  // not finished: the sweep of abandoned ones decides
  Archive("preparedOLD001", hours(48));
  Archive("preparedNEW001", hours(1));
  Archive("notours", hours(48));
  Archive("4113063325.ctb", hours(48));
  Archive("4113063326.sl1", hours(1));
  const fs::path held = Plate("slicerHELD01", hours(48));
  PlateRoster running(dir_.string());  // this process is a running agent
  running.Keep(held.string());

  // An agent that ended kept this one: its roster no longer protects it.
  const fs::path ended = Plate("slicerENDED1", hours(48));
  if (const pid_t child = fork(); child == 0) {
    PlateRoster roster(dir_.string());
    roster.Keep(ended.string());
    _exit(0);
  } else {
    int status = 0;
    waitpid(child, &status, 0);
  }

  EXPECT_TRUE(RemoveOldOutputs(dir_.string(), hours(0)).empty());  // zero keeps everything
  std::vector<std::string> removed = RemoveOldOutputs(dir_.string(), hours(24));
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{(dir_ / "4113063325.ctb").string(),
                                               (dir_ / "preparedOLD001").string(), ended.string(),
                                               old.string()}));
  std::vector<std::string> left = Names();
  // Two rosters remain: the running agent's, and the ended one's, which is younger than a minute.
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.starts_with("lumenvat-kept-"); }),
            2);
  std::erase_if(left, [](const std::string& n) { return n.starts_with("lumenvat-kept-"); });
  running.Remove();  // an agent that ends takes its roster with it
  EXPECT_EQ(Names().size(), left.size() + 1);
  EXPECT_EQ(left, (std::vector<std::string>{"4113063326.sl1", "notours", "preparedNEW001",
                                            "slicerHELD01", "slicerNEW001", "slicerPART01"}));
}

}  // namespace
}  // namespace agent
