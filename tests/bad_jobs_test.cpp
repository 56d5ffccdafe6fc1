// Slices that cannot succeed, through the agent (a process, with printersim as the host): each
// is answered at once with a message that names what was wrong, or its job ends and GET /slice
// says why, and the agent's temporary directory is left as it was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/artifacts.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/host_and_agent.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Posts slice requests that must fail and checks two things about each: the reason given and the
// state of the agent's temporary directory. The fixture adds a directory of model files to the
// running agent and printer host. A test writes its models, lists tmp_, posts the slice, takes the
// reason from a refusal's message or by polling GET /slice, then waits until the listing matches
// the first one again. The models have to be written before that first listing.
class BadJobs : public testsupport::HostAndAgent {
 protected:
  void SetUp() override {
    HostAndAgent::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the fixture would carry on with a failed start.
    if (HasFatalFailure()) return;
    models_ = testsupport::MakeTempDir("badmodels");
  }
  void TearDown() override {
    fs::remove_all(models_);
    HostAndAgent::TearDown();
  }
  std::vector<std::string> TempNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("lumenvat-kept-")) names.push_back(name);  // the agent's own roster
    }
    // Directory iteration has no fixed order; sorting lets two listings compare equal whenever
    // they hold the same names.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path Model(const std::string& name, const std::string& bytes) const {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before the path is handed out.
    std::ofstream(fs::path(models_) / name, std::ios::binary) << bytes;
    return fs::path(models_) / name;
  }

  std::string models_;
};

TEST_F(BadJobs, EachSaysWhatWasWrongAndLeavesNothing) {
  testsupport::FaultyHost failing(testsupport::Answer(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
  const fs::path box = fs::path(models_) / "box.stl";
  // A sound model, so the cases that use it can fail only through their printer or profile.
  testsupport::WriteBoxStl(box, -5, -3, 5, 3, 1);
  std::string garbage(4000, '\0');
  // A repeatable pattern rather than random bytes: 0, 138, 25 and so on, starting again after 251
  // bytes.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char(i * 7919 % 251);
  struct Case {
    std::string what, printer, profile, model, format, says;
  };
  const Case cases[] = {
      {"missing model", printer_, "1", (fs::path(models_) / "none.stl").string(), "",
       "does not exist"},
      {"empty model", printer_, "1", Model("empty.stl", ""), "", "is empty"},
      {"garbage", printer_, "1", Model("garbage.stl", garbage), "",
       "holds nothing that can be sliced as STL"},
      {"OBJ sent as STL", printer_, "1",
       Model("cube.obj",
             "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 2 4\nf 1 3 4\nf 2 3 4\n"),
       "", "for an OBJ file send format=obj"},
      {"directory as model", printer_, "1", models_, "", "is a directory"},
      // Its vertices give an extent, so only the job finds that no face is in range.
      {"OBJ whose faces are out of range", printer_, "1",
       Model("far.obj", "v 0 0 0\nv 9 0 0\nv 0 9 0\nv 0 0 9\nf 7 8 9\nf 5 6 7\n"), "obj",
       "holds nothing that can be sliced as OBJ"},
      {"profile the printer lacks", printer_, "9", box.string(), "", "Profile 9 not found"},
      {"profile not a number", printer_, "x", box.string(), "", "profile \"x\" is not a number"},
      {"dead printer", "127.0.0.1:1", "1", box.string(), "", "refused the connection"},
      {"printer answering 500", failing.address(), "1", box.string(), "", failing.address()},
  };
  // Listed only now because building the cases above has already written their model files through
  // Model().
  const std::vector<std::string> before = TempNames();
  auto client = agent_->Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = client.Post("/slice/preview", httplib::Params{{"printer", c.printer},
                                                             {"profile", c.profile},
                                                             {"stl", c.model},
                                                             {"format", c.format}});
    ASSERT_TRUE(res);
    std::string reason;
    // A 200 only says that the job started, so its reason must be polled for; other replies carry
    // the reason themselves.
    if (res->status == 200) {
      // Started, so it must end visibly: GET /slice tells the failure within 2 s.
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (reason.empty() && Clock::now() < deadline) {
        auto progress = nlohmann::json::parse(client.Get("/slice")->body);
        if (progress.contains("error")) reason = progress["error"];
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      EXPECT_EQ(res->status, 500);
      reason = nlohmann::json::parse(res->body)["message"];
    }
    // If the polling ran out of time the reason is still empty, and this fails too.
    EXPECT_THAT(reason, HasSubstr(c.says)) << res->body;
    // Cleanup may finish shortly after the failure is reported, so the listing gets up to 2 s to
    // settle before it is compared.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (TempNames() != before && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(TempNames(), before);
  }
  // Every failure is in the log too.
  auto log = client.Get("/log");
  EXPECT_THAT(log->body, HasSubstr("Profile 9 not found"));
}

TEST_F(BadJobs, AJobThatFailsAfterTheReplyEndsWithItsReason) {
  // An SLC layer stack whose header promises more than the file holds: its extent reads, its
  // layers do not.
  std::string slc = "-SLCVER 2.0 -UNIT MM\r\n\x1a";
  // The text takes 23 bytes, so 2025 zeros bring the header to 2048.
  slc.append(2048 - slc.size(), '\0');
  slc += '\0';  // no sampling table entries
  // Appends the raw bytes of a value, so the argument's type sets the width: the float and the
  // uint32_t casts below add four bytes each.
  auto put = [&slc](auto v) { slc.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0.05f);
  put(uint32_t(1));
  put(uint32_t(4));
  // The file ends here, at 2048 + 1 + 16 = 2065 bytes, with no data behind the counts.
  put(uint32_t(0));
  const fs::path model = Model("cut.slc", slc);
  const std::vector<std::string> before = TempNames();
  auto res = agent_->Client().Post(
      "/slice/preview",
      httplib::Params{
          {"printer", printer_}, {"profile", "1"}, {"stl", model.string()}, {"format", "slc"}});
  ASSERT_TRUE(res);
  std::string reason;
  // Either outcome is accepted: the agent may find the cut before it replies or only once the job
  // runs.
  if (res->status == 200) {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    nlohmann::json progress;
    // A default json value is null, for which contains() is false, so the loop polls at least
    // once.
    while (!progress.contains("error") && Clock::now() < deadline) {
      progress = nlohmann::json::parse(agent_->Client().Get("/slice")->body);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(progress.contains("error")) << progress.dump();
    EXPECT_NE(progress["percentage"], "100");
    reason = progress["error"];
  } else {
    reason = nlohmann::json::parse(res->body)["message"];
  }
  // The reason must give the full path of the model, not just the kind of failure.
  EXPECT_THAT(reason, HasSubstr(model.string()));
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (TempNames() != before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(TempNames(), before);
}

}  // namespace
