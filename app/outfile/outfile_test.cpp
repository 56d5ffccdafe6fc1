#include "app/outfile/outfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

class OutfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "outfileXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The names in the directory, so a test sees anything left beside the target.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(OutfileTest, TargetsThatAreNotFilesAreRefusedAndLeftAlone) {
  Write(dir_ / "file", "old");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "file", dir_ / "link");
  struct Case {
    std::string name, says;
  } cases[] = {{"dir", "is a directory"},
               {"fifo", "is a pipe"},
               {"link", "is a symbolic link"},
               {"dir/", "names a directory"},
               {"", "is empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = c.name.empty() ? "" : (dir_ / c.name).string();
    auto pending = outfile::Pending::Beside("export", target);
    ASSERT_FALSE(pending);
    EXPECT_NE(pending.error().message().find(c.says), std::string::npos)
        << pending.error().message();
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "dir"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(Read(dir_ / "file"), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "fifo", "file", "link"}));
}

TEST_F(OutfileTest, CommitReplacesTheTargetInOneStepKeepingItsPermissions) {
  const fs::path target = dir_ / "a.nslice";
  Write(target, "old");
  ::chmod(target.c_str(), 0640);
  auto pending = outfile::Pending::Beside("export", target);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(fs::path(pending->Path()).parent_path(), dir_);
  EXPECT_NE(pending->Path(), target.string());
  Write(pending->Path(), "new");
  EXPECT_EQ(Read(target), "old");  // nothing seen at the target before the commit
  ASSERT_TRUE(pending->Commit());
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.nslice"}));
}

TEST_F(OutfileTest, DroppedOrFailedOutputsLeaveOnlyWhatWasThere) {
  const fs::path target = dir_ / "a.nslice";
  Write(target, "old");
  {
    auto pending = outfile::Pending::Beside("export", target);
    ASSERT_TRUE(pending);
    Write(pending->Path(), "half");
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.nslice"}));

  // The target became a directory while the output was written: the commit refuses it.
  const fs::path later = dir_ / "later";
  auto pending = outfile::Pending::Beside("export", later);
  ASSERT_TRUE(pending);
  fs::create_directory(later);
  auto committed = pending->Commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().message().find("is a directory"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(later));
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.nslice", "later"}));
}

TEST_F(OutfileTest, ANewTargetIsCreatedAndAMissingDirectoryIsTold) {
  auto pending = outfile::Pending::Beside("export", (dir_ / "new.nslice").string());
  ASSERT_TRUE(pending);
  Write(pending->Path(), "content");
  ASSERT_TRUE(pending->Commit());
  EXPECT_EQ(Read(dir_ / "new.nslice"), "content");

  auto nowhere = outfile::Pending::Beside("export", (dir_ / "missing" / "a.nslice").string());
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().message().find("missing/a.nslice"), std::string::npos);
}

TEST_F(OutfileTest, AReadOnlyTargetIsRefusedUnlessTheSuperuserWrites) {
  const fs::path target = dir_ / "kept";
  Write(target, "old");
  ::chmod(target.c_str(), 0444);
  auto pending = outfile::Pending::Beside("export", target);
  if (::geteuid() == 0) {
    // The superuser may write any file; what it replaces keeps its owner and permissions.
    ASSERT_TRUE(pending);
    ASSERT_TRUE(pending->Commit());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  } else {
    ASSERT_FALSE(pending);
    EXPECT_NE(pending.error().message().find("read-only"), std::string::npos);
    EXPECT_EQ(Read(target), "old");
  }
}

}  // namespace
