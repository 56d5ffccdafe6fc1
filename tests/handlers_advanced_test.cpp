// Multi-profile plates through the agent's API with printersim as the printer host, both as
// processes on free loopback ports: models sliced with profiles of 8 s and 12 s combined into one
// uploaded plate, an empty combined plate, concurrent requests that must not mix, and failures
// that leave no plate directories behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/artifacts.hpp"
#include "tests/support/host_and_agent.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::DecodePng;

// printersim with its built-in documents (3840 x 2400 at 35 µm; profile 1: 50 µm, 8 s; profile
// 2: 25 µm, 12 s) and the agent, whose temporary files go to a directory of the test's own.
class AdvancedSlice : public testsupport::HostAndAgent {
 protected:
  void SetUp() override {
    HostAndAgent::SetUp();
    if (HasFatalFailure()) return;
    // 10 x 6 x 1 mm: 20 layers at 50 µm; 4 x 4 x 0.25 mm: 10 layers at 25 µm.
    wide_ = (fs::path(tmp_) / "wide.stl").string();
    small_ = (fs::path(tmp_) / "small.stl").string();
    testsupport::WriteBoxStl(wide_, -5, -3, 5, 3, 1);
    testsupport::WriteBoxStl(small_, -2, -2, 2, 2, 0.25f);
  }

  httplib::Result Post(const httplib::Params& form) const {
    auto client = agent_->Client();
    client.set_read_timeout(300);
    return client.Post("/advanced-slice", form);
  }
  // The archive of the upload whose "Path" field is `name`.
  std::map<std::string, std::string> UploadedArchive(const std::string& name) const {
    for (const auto& upload : Uploads()) {
      if (upload["fields"]["Path"] == name && upload["files"].size() == 1) {
        return testsupport::ZipContents(upload["files"][0]["path"]);
      }
    }
    return {};
  }

  std::string wide_, small_;
};

std::vector<std::string> LayerNames(const std::map<std::string, std::string>& entries) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with(".png")) names.push_back(name);
  }
  return names;
}

TEST_F(AdvancedSlice, TwoProfilesMakeOneCombinedUpload) {
  auto res = Post({{"count", "2"},
                   {"printer", printer_},
                   {"profile", ""},  // the first model's profile becomes the plate's
                   {"profiles_1", "1"},
                   {"stls_1", wide_},
                   {"profiles_2", "2"},
                   {"stls_2", small_},
                   {"name", "Two resins"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << agent_->Stdout() << agent_->Stderr();
  EXPECT_EQ(res->body, "");
  EXPECT_THAT(agent_->Stdout(), HasSubstr("Plate has been uploaded\n"));
  EXPECT_TRUE(PlateDirs().empty());
  for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {  // nor its archive
    EXPECT_FALSE(entry.path().filename().string().starts_with("prepared")) << entry.path();
  }

  // The plates are numbered 2 and 3; the 12 s plate (3) alone forms the first group.
  auto log = agent_->Client().Get("/log");
  ASSERT_TRUE(log);
  EXPECT_THAT(log->body, HasSubstr("Start generating advanced plate [[3] [2 3"));

  nlohmann::json uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["fields"], (nlohmann::json{{"Path", "Two resins"}, {"ProfileID", ""}}));
  std::map<std::string, std::string> entries = UploadedArchive("Two resins");
  ASSERT_TRUE(entries.contains("plate.json"));
  auto record = nlohmann::json::parse(entries["plate.json"]);
  EXPECT_EQ(record["CureTimes"], nlohmann::json::parse("[8, 4]"));
  EXPECT_EQ(record["LayersCount"], 20);
  EXPECT_EQ(record["Path"], "Advanced Plate 20");
  EXPECT_EQ(record["ProfileID"], 1);
  EXPECT_EQ(record["Processed"], true);

  std::vector<std::string> expected;
  for (int n = 1; n <= 20; ++n) expected.push_back(std::to_string(n) + ".png");
  for (int n = 1; n <= 10; ++n) expected.push_back(std::to_string(n) + "-1.png");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(LayerNames(entries), expected);

  // Both boxes are centred on the model origin, which lies at the screen centre; at 35 µm the wide
  // one reaches 143 px right of the centre, the small one 57 px.
  auto twelve = DecodePng(entries["5-1.png"]);
  auto both = DecodePng(entries["5.png"]);
  auto above = DecodePng(entries["15.png"]);
  ASSERT_TRUE(twelve && both && above);
  EXPECT_EQ(twelve->width, 3840u);
  EXPECT_EQ(twelve->height, 2400u);
  EXPECT_EQ(twelve->Red(1920, 1200), 255);
  EXPECT_EQ(twelve->Red(1920 + 100, 1200), 0);
  EXPECT_EQ(both->Red(1920, 1200), 255);
  EXPECT_EQ(both->Red(1920 + 100, 1200), 255);
  EXPECT_EQ(both->Red(1920 + 160, 1200), 0);
  EXPECT_EQ(above->Red(1920 + 100, 1200), 255);
}

TEST_F(AdvancedSlice, NoModelsUploadAnEmptyCombinedPlate) {
  struct Case {
    std::string count, name;
  };
  for (const Case& c : {Case{"0", "zero"}, Case{"abc", "not a number"}, Case{"-3", "negative"}}) {
    SCOPED_TRACE(c.name);
    auto res =
        Post({{"count", c.count}, {"printer", printer_}, {"profile", "2"}, {"name", c.name}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << agent_->Stdout();
    std::map<std::string, std::string> entries = UploadedArchive(c.name);
    EXPECT_TRUE(LayerNames(entries).empty());
    ASSERT_TRUE(entries.contains("plate.json"));
    auto record = nlohmann::json::parse(entries["plate.json"]);
    EXPECT_EQ(record["LayersCount"], 0);
    EXPECT_EQ(record["Path"], "Advanced Plate 0");
    EXPECT_EQ(record["ProfileID"], 2);
    EXPECT_EQ(record["CureTimes"], nullptr);  // an empty list is null
  }
  EXPECT_EQ(Uploads().size(), 3u);
  EXPECT_TRUE(PlateDirs().empty());
}

TEST_F(AdvancedSlice, FailuresLeaveNoPlateDirectories) {
  // Only two cases slice a model before failing; the others fail on the first model.
  struct Case {
    std::string name, count, printer, profile1, profile2, model2, printed;
  };
  const Case cases[] = {
      {"missing model", "2", printer_, "1", "2", (fs::path(tmp_) / "none.stl").string(),
       "Error slicing file: model \"" + (fs::path(tmp_) / "none.stl").string() +
           "\" does not exist; check the path"},
      {"model value missing", "3", printer_, "1", "2", small_,
       "Error slicing file: profile \"\" is not a number"},
      {"profile not a number", "2", printer_, "abc", "2", small_,
       "Error slicing file: profile \"abc\" is not a number"},
      {"profile missing", "2", printer_, "9", "2", small_,
       "Error slicing file: Profile 9 not found"},
      {"unreachable host", "2", "127.0.0.1:1", "1", "2", small_,
       "Error slicing file: printer 127.0.0.1:1 refused the connection"},
      // Nothing to slice, so the empty combined plate reaches the upload, which fails.
      {"upload to an unreachable host", "0", "127.0.0.1:1", "", "", "",
       "Error uploading file: printer 127.0.0.1:1 refused the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Post({{"count", c.count},
                     {"printer", c.printer},
                     {"profile", "1"},
                     {"profiles_1", c.profile1},
                     {"stls_1", small_},
                     {"profiles_2", c.profile2},
                     {"stls_2", c.model2},
                     {"name", c.name}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(nlohmann::json::parse(res->body)["message"],
              c.printed.substr(c.printed.find(": ") + 2));
    EXPECT_THAT(agent_->Stdout(), HasSubstr(c.printed));
    EXPECT_TRUE(PlateDirs().empty());
  }
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(AdvancedSlice, ConcurrentRequestsKeepTheirOwnPlates) {
  // Both requests number their plates from 2; each must combine only its own.
  auto two = std::async(std::launch::async, [&] {
    return Post({{"count", "2"},
                 {"printer", printer_},
                 {"profile", "1"},
                 {"profiles_1", "1"},
                 {"stls_1", wide_},
                 {"profiles_2", "2"},
                 {"stls_2", small_},
                 {"name", "two"}});
  });
  auto one = std::async(std::launch::async, [&] {
    return Post({{"count", "1"},
                 {"printer", printer_},
                 {"profile", "2"},
                 {"profiles_1", "2"},
                 {"stls_1", small_},
                 {"name", "one"}});
  });
  auto twoRes = two.get();
  auto oneRes = one.get();
  ASSERT_TRUE(twoRes && oneRes);
  ASSERT_EQ(twoRes->status, 200) << agent_->Stdout();
  ASSERT_EQ(oneRes->status, 200) << agent_->Stdout();

  auto twoRecord = nlohmann::json::parse(UploadedArchive("two")["plate.json"]);
  EXPECT_EQ(twoRecord["LayersCount"], 20);
  EXPECT_EQ(twoRecord["CureTimes"], nlohmann::json::parse("[8, 4]"));

  std::map<std::string, std::string> oneEntries = UploadedArchive("one");
  auto oneRecord = nlohmann::json::parse(oneEntries["plate.json"]);
  EXPECT_EQ(oneRecord["LayersCount"], 10);
  EXPECT_EQ(oneRecord["CureTimes"], nlohmann::json::parse("[12]"));
  EXPECT_EQ(LayerNames(oneEntries).size(), 10u);
  auto layer = DecodePng(oneEntries["5.png"]);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->Red(1920, 1200), 255);
  EXPECT_EQ(layer->Red(1920 + 100, 1200), 0);  // the small box only
  EXPECT_TRUE(PlateDirs().empty());
}

}  // namespace
