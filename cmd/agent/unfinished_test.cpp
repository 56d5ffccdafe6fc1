#include "cmd/agent/unfinished.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

class Unfinished : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("unfinished_test_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A plate directory with a layer in it.
  fs::path Plate(const std::string& name) {
    fs::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "1.png") << "layer";
    return dir_ / name;
  }
  // Marks `path` in a process that then dies without clearing its mark, as a killed agent does.
  static void MarkAndDie(const fs::path& path) {
    const pid_t child = fork();
    if (child == 0) {
      outfile::UnfinishedMark mark = outfile::UnfinishedMark::Make(path.string());
      _exit(0);  // no destructor runs: the lock dies with the process
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  fs::path dir_;
};

TEST_F(Unfinished, MarksOfLiveWritersAndFinishedOutputsStay) {
  const fs::path live = Plate("slicerLIVE01");
  outfile::UnfinishedMark held = outfile::UnfinishedMark::Make(live.string());
  ASSERT_TRUE(fs::exists(dir_ / "slicerLIVE01.unfinished"));
  const fs::path done = Plate("slicerDONE01");
  outfile::UnfinishedMark::Make(done.string()).Clear();
  EXPECT_FALSE(fs::exists(dir_ / "slicerDONE01.unfinished"));

  EXPECT_TRUE(RemoveAbandoned(dir_.string()).empty());
  EXPECT_TRUE(fs::exists(live / "1.png"));
  EXPECT_TRUE(fs::exists(done / "1.png"));
  held.Clear();
  EXPECT_FALSE(fs::exists(dir_ / "slicerLIVE01.unfinished"));
}

TEST_F(Unfinished, OutputsOfKilledWritersGoOthersStay) {
  const fs::path plate = Plate("slicerKILLED");
  const fs::path archive = dir_ / "preparedKILLED";
  std::ofstream(archive) << "half an archive";
  // A conversion's working directory and converted file.
  const fs::path working = Plate("uvjKILLED");
  const fs::path converted = dir_ / "4711.ctb";
  std::ofstream(converted) << "half a printer file";
  for (const fs::path& p : {plate, archive, working, converted}) MarkAndDie(p);
  // Not ours to remove: a name this system does not make, and a link (its target stays).
  const fs::path foreign = Plate("photosKILLED");
  MarkAndDie(foreign);
  const fs::path target = Plate("slicerTARGET");
  fs::create_directory_symlink(target, dir_ / "slicerLINK01");
  MarkAndDie(dir_ / "slicerLINK01");
  // A pipe under a mark's name is not waited on.
  Plate("slicerPIPE01");
  ASSERT_EQ(mkfifo((dir_ / "slicerPIPE01.unfinished").c_str(), 0600), 0);
  // A mark whose output is already gone is only a mark.
  MarkAndDie(dir_ / "slicerGONE01");

  std::vector<std::string> removed = RemoveAbandoned(dir_.string());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{converted.string(), archive.string(), plate.string(),
                                               working.string()}));
  for (const fs::path& p : {plate, archive, working, converted}) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(p.string() + ".unfinished")) << p;
  }
  EXPECT_FALSE(fs::exists(dir_ / "slicerGONE01.unfinished"));
  EXPECT_TRUE(fs::exists(foreign / "1.png"));
  EXPECT_TRUE(fs::exists(target / "1.png"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "slicerLINK01"));
  EXPECT_TRUE(fs::exists(dir_ / "slicerPIPE01" / "1.png"));
}

}  // namespace
}  // namespace agent
