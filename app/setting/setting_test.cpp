#include "app/setting/setting.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/mlog/mlog.hpp"

// A record whose large Base64 value comes before a value that cannot be written.
struct LateFailure {
  std::vector<uint8_t> Mask;
  double After = 0;
};

template <>
struct jsonio::Record<LateFailure> {
  static std::span<const Field<LateFailure>> Fields() {
    static constexpr Field<LateFailure> kFields[] = {Declare<&LateFailure::Mask>("Mask"),
                                                     Declare<&LateFailure::After>("After")};
    return kFields;
  }
};

namespace setting {
namespace {

namespace fs = std::filesystem;

class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/settingtestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mlog::Log.SetEchoForTest([](const std::string&) {});
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

TEST_F(SettingTest, SaveWritesIndentedFileAndLoadReadsIt) {
  const std::string path = dir_ / "x.json";
  std::map<std::string, std::string> value{{"a", "<&>"}, {"b", "2"}};
  Save(path, value);
  EXPECT_EQ(Contents(path), "{\n\t\"a\": \"\\u003c\\u0026\\u003e\",\n\t\"b\": \"2\"\n}");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));

  std::map<std::string, std::string> back{{"c", "kept"}};
  ASSERT_TRUE(Load(path, back));
  EXPECT_EQ(back.at("a"), "<&>");
  EXPECT_EQ(back.at("c"), "kept");

  Save(path, std::map<std::string, std::string>{{"z", "1"}});  // replaces the file
  EXPECT_EQ(Contents(path), "{\n\t\"z\": \"1\"\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SettingTest, LoadFailures) {
  std::map<std::string, std::string> dest;
  const std::string missing = dir_ / "missing.json";
  auto r = Load(missing, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "File " + missing + " issue. stat " + missing + ": it does not exist ");

  const std::string empty = dir_ / "empty.json";
  std::ofstream(empty).close();
  r = Load(empty, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Decoding " + empty + " JSON file issue. no JSON: the text is empty ");

  const std::string wrong = dir_ / "wrong.json";
  std::ofstream(wrong) << R"({"a": 5})";
  r = Load(wrong, dest);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("field \"a\""), std::string::npos);

  r = Load(dir_.string(), dest);  // a directory cannot be read
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Read file " + dir_.string() + " issue. "));
}

TEST_F(SettingTest, SaveProblemsAreLoggedNotReturned) {
  const std::string before = mlog::Log.Display();
  Save("", std::map<std::string, std::string>{{"a", "b"}});
  EXPECT_EQ(mlog::Log.Display(), before);  // empty path: nothing written, nothing logged

  Save((dir_ / "no/such/dir.json").string(), std::map<std::string, std::string>{});
  EXPECT_NE(mlog::Log.Display().find("Could Not Write to JSON File"), std::string::npos);

  const std::string nan_path = dir_ / "nan.json";
  Save(nan_path, std::vector<double>{std::nan("")});
  EXPECT_NE(mlog::Log.Display().find("Could Not Encode JSON file"), std::string::npos);
  EXPECT_FALSE(fs::exists(nan_path));
  // A value that fails after a large Base64 value was handed over leaves no file behind either.
  const std::string late = dir_ / "late.json";
  LateFailure value{std::vector<uint8_t>(3 << 20, 1), 2};
  ASSERT_TRUE(Save(late, value));
  const std::string written = jsonio::Encode(value, jsonio::Style::Tabs).value();
  EXPECT_EQ(Contents(late), written);
  value.After = std::nan("");
  EXPECT_FALSE(Save(late, value));
  EXPECT_EQ(Contents(late), written);  // the file is kept, and no new one is left beside it
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace setting
