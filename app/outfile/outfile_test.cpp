/*
 * Exercises the three ways this package handles whole files: an output prepared beside its target
 * and committed, a buffered replacement that may carry an unfinished mark, and bounded reading or
 * mapping. Each test gets its own temporary directory, does real file operations there, then
 * checks both the result and the list of names left behind. That list is how a stray temporary
 * file or mark shows up. Refusals are checked by a fragment of their message, so the wording in
 * the package and the fragments here have to change together.
 */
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

// Gives each test an empty directory of its own, so exact comparisons of the names in it hold.
class OutfileTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string, and it
  // holds the real name only after the call.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "outfileXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // A directory without owner permissions could not be listed or emptied, so they are added back
    // before the removal.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // The stream is a temporary that closes at the end of the statement, so the text can be read
  // back on the next line.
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
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Every refusal has to come from Beside itself, before there is an output to write, and none may
// disturb what stands at the name.
TEST_F(OutfileTest, TargetsThatAreNotFilesAreRefusedAndLeftAlone) {
  Write(dir_ / "file", "old");
  fs::create_directory(dir_ / "dir");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The link points at an ordinary writable file, so the refusal is about the link itself, and
  // "file" must still read "old" afterwards.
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
    // An empty name is passed as it is; joined to dir_ it would become the directory's path and
    // test another case.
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
  // Five refusals later only the four names made above exist, so no refused call left a file of
  // its own.
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "fifo", "file", "link"}));
}

TEST_F(OutfileTest, CommitReplacesTheTargetInOneStepKeepingItsPermissions) {
  const fs::path target = dir_ / "a.nslice";
  Write(target, "old");
  ::chmod(target.c_str(), 0640);
  auto pending = outfile::Pending::Beside("export", target);
  ASSERT_TRUE(pending) << pending.error().message();
  // The output is in the target's own directory but under another name, so writing it cannot touch
  // the target.
  EXPECT_EQ(fs::path(pending->Path()).parent_path(), dir_);
  EXPECT_NE(pending->Path(), target.string());
  Write(pending->Path(), "new");
  EXPECT_EQ(Read(target), "old");  // nothing seen at the target before the commit
  ASSERT_TRUE(pending->Commit());
  EXPECT_EQ(Read(target), "new");
  // Mode 0640 is read and write for the owner and read for the group. The replacement must carry
  // it over from the old file; the mask drops the set-id and sticky bits.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.nslice"}));
}

// Covers both ways an output ends without replacing anything: it goes out of scope uncommitted, or
// its commit fails.
TEST_F(OutfileTest, DroppedOrFailedOutputsLeaveOnlyWhatWasThere) {
  const fs::path target = dir_ / "a.nslice";
  Write(target, "old");
  {
    auto pending = outfile::Pending::Beside("export", target);
    ASSERT_TRUE(pending);
    // The block ends without a commit, so destroying the object has to remove the half-written
    // output.
    Write(pending->Path(), "half");
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.nslice"}));

  // The target became a directory while the output was written: the commit refuses it.
  const fs::path later = dir_ / "later";
  // Nothing exists under this name yet, so Beside accepts it; the directory made next can be
  // noticed only by Commit.
  auto pending = outfile::Pending::Beside("export", later);
  ASSERT_TRUE(pending);
  fs::create_directory(later);
  auto committed = pending->Commit();
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().message().find("is a directory"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(later));
  // The object is still in scope here, so the failed commit must have removed the output without
  // waiting for the destructor.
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
  // The message has to name the path asked for, including the directory that is missing.
  EXPECT_NE(nowhere.error().message().find("missing/a.nslice"), std::string::npos);
}

// Permission bits do not stop the superuser, so the expected outcome depends on who runs the test.
TEST_F(OutfileTest, AReadOnlyTargetIsRefusedUnlessTheSuperuserWrites) {
  const fs::path target = dir_ / "kept";
  Write(target, "old");
  ::chmod(target.c_str(), 0444);
  auto pending = outfile::Pending::Beside("export", target);
  if (::geteuid() == 0) {
    // The superuser may write any file; what it replaces keeps its owner and permissions.
    ASSERT_TRUE(pending);
    // Nothing was written to the output; this branch checks only that the commit works and that
    // mode 0444 survives it.
    ASSERT_TRUE(pending->Commit());
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  } else {
    ASSERT_FALSE(pending);
    EXPECT_NE(pending.error().message().find("read-only"), std::string::npos);
    EXPECT_EQ(Read(target), "old");
  }
}

// Runs the same sequence with both kinds of temporary name, since they are opened by different
// code but must behave alike.
TEST_F(OutfileTest, ReplacingWritesWholeOrLeavesTheOldFile) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden temporary name" : "\".tmp\" temporary name");
    const fs::path target = dir_ / "layer.png";
    // Puts "old" back on the second pass, where the target still holds the first pass's result.
    Write(target, "old");
    {
      auto file = outfile::Replacing::Open(target, {.hiddenTemp = hidden});
      ASSERT_TRUE(file) << file.error().message();
      // Bigger than the write buffer, in pieces of every size, then a header patched in place.
      const std::string big(200 * 1024, 'x');
      ASSERT_TRUE(file->Write("HEAD"));
      // "HEAD" is still buffered when these 204800 bytes arrive. They exceed the 65536-byte
      // buffer, so the four bytes are flushed and the large piece goes straight to the file.
      ASSERT_TRUE(file->Write(big));
      ASSERT_TRUE(file->Write("tail"));
      // "tail" is only in the buffer at this point, so the patch has to flush it first and still
      // land at the start.
      ASSERT_TRUE(file->WriteAt(0, "head"));
      EXPECT_EQ(file->Size(), 4 + big.size() + 4);
      // The size is 204808, so four bytes at 204806 would end at 204810. The refusal must not
      // spoil the file: the commit below still succeeds.
      EXPECT_FALSE(file->WriteAt(file->Size() - 2, "past"));
      EXPECT_EQ(Read(target), "old");
      ASSERT_TRUE(file->Commit());
      EXPECT_EQ(Read(target), "head" + big + "tail");
      // The commit gave up the descriptor, and a later write is refused for that reason.
      EXPECT_FALSE(file->Write("more"));
    }
    {
      auto dropped = outfile::Replacing::Open(target, {.hiddenTemp = hidden});
      ASSERT_TRUE(dropped);
      // Left uncommitted, so the target must keep the content of the commit above.
      ASSERT_TRUE(dropped->Write("never"));
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"layer.png"});
    EXPECT_EQ(Read(target).substr(0, 4), "head");
  }
  auto missing = outfile::Replacing::Open((dir_ / "no" / "file").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("check that its directory exists"), std::string::npos);
}

TEST_F(OutfileTest, ReplacingMarksItsTargetUnfinishedUntilCommitted) {
  const fs::path target = dir_ / "plate.zip";
  auto file = outfile::Replacing::Open(target, {.sync = true, .markUnfinished = true});
  ASSERT_TRUE(file);
  // The mark must exist as soon as Open returns, before any byte is written.
  EXPECT_TRUE(fs::exists(target.string() + ".unfinished"));
  ASSERT_TRUE(file->Commit());
  // Commit removes the mark as well as the temporary name, while the object is still alive.
  EXPECT_EQ(Names(), std::vector<std::string>{"plate.zip"});
}

TEST_F(OutfileTest, WholeFilesAreReadAndMappedWithinTheirLimits) {
  Write(dir_ / "data", "twelve bytes");
  Write(dir_ / "empty", "");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(outfile::ReadWhole(dir_ / "data").value(), "twelve bytes");
  // The text is exactly 12 bytes long, so a limit equal to the size is accepted; 11 is refused
  // below.
  EXPECT_EQ(outfile::ReadWhole(dir_ / "data", 12).value(), "twelve bytes");
  EXPECT_EQ(outfile::ReadWhole(dir_ / "empty").value(), "");
  auto mapped = outfile::Mapped::Open(dir_ / "data");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Bytes(), "twelve bytes");
  // An empty file is a success with no bytes, not an error.
  EXPECT_EQ(outfile::Mapped::Open(dir_ / "empty").value().Bytes(), "");
  struct Case {
    std::string name;
    uint64_t limit;
    std::string says;
  } cases[] = {{"data", 11, "more than the 11 allowed"},
               {"missing", 100, "it does not exist"},
               {"fifo", 100, "not a regular file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = outfile::ReadWhole(dir_ / c.name, c.limit);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(c.says), std::string::npos) << read.error().message();
    // Open takes no limit, so "data" would map without trouble; the entries with limit 100 fail
    // for reasons that apply to mapping too.
    if (c.limit == 100) {
      EXPECT_FALSE(outfile::Mapped::Open(dir_ / c.name));
    }
  }
}

}  // namespace
