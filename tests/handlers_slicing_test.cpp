// Slicing through the agent's API with printersim as the printer host, both as processes on
// free loopback ports: a background preview polled to the end, a slice uploaded to the host,
// and the failures of job preparation with their printed lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/defaults/defaults.hpp"
#include "app/png/encode.hpp"
#include "app/png/png.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/host_and_agent.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// printersim (built-in host documents: 3840 x 2400 at 35 µm, profile 1 at 50 µm) and the agent,
// whose temporary files go to a directory of the test's own.
class Slicing : public testsupport::HostAndAgent {
 protected:
  void SetUp() override {
    HostAndAgent::SetUp();
    // A fatal failure in the base SetUp returns from that function alone. Without this check the
    // model would be written although the processes or the directory may not be there.
    if (HasFatalFailure()) return;
    model_ = fs::path(tmp_) / "box.stl";
    testsupport::WriteBoxStl(model_, -5, -3, 5, 3, 1);  // 10 x 6 x 1 mm: 20 layers of 50 µm
  }

  // Written anew for each test. The agent is a separate process, so the tests send it this path
  // and not the data.
  fs::path model_;
};

TEST_F(Slicing, PreviewRunsInTheBackgroundToAFullPlate) {
  auto client = agent_->Client();
  auto started = client.Post(
      "/slice/preview",
      httplib::Params{
          {"printer", printer_}, {"profile", "1"}, {"stl", model_.string()}, {"format", "stl"}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body << agent_->Stdout();
  // The reply comes while the job is still running. The directory and its two JSON files must
  // already be there, whereas the layers are waited for below.
  const fs::path dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
  EXPECT_TRUE(dir.filename().string().starts_with("slicer"));
  EXPECT_TRUE(fs::exists(dir / "profile.json"));
  EXPECT_TRUE(fs::exists(dir / "options.json"));

  // Declared outside the loop so that the last progress seen can be checked and printed after a
  // timeout as well.
  nlohmann::json progress;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = client.Get("/slice");
    ASSERT_TRUE(res);
    progress = nlohmann::json::parse(res->body);
    // Leaves the loop only when both signs are there. If the deadline passes first, the checks
    // below fail and show the last progress.
    if (progress["percentage"] == "100" && fs::exists(dir / "plate.json")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(progress["layerCount"], "20") << progress.dump() << agent_->Stderr();
  EXPECT_EQ(progress["percentage"], "100");
  ASSERT_TRUE(fs::exists(dir / "plate.json")) << agent_->Stderr();
  // The preview is joined before plate.json is written.
  for (std::string name : {"info.json", "3d.png", "1.png", "20.png"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  // Layers are numbered from 1, so 20.png is the last and a 21.png would mean one slice too many.
  EXPECT_FALSE(fs::exists(dir / "21.png"));
  std::ifstream plate_file(dir / "plate.json");
  auto plate = nlohmann::json::parse(plate_file);
  EXPECT_EQ(plate["LayersCount"], 20);

  // Layer 10 at the screen centre: the box is 10 x 6 mm, 35 µm pixels (about 286 x 171).
  auto layer = testsupport::DecodePngFile(dir / "10.png");
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->width, 3840u);
  EXPECT_EQ(layer->height, 2400u);
  EXPECT_EQ(layer->Red(1920, 1200), 255);
  // From the centre the box reaches 5 / 0.035 = 142 pixels sideways and 3 / 0.035 = 85 up and
  // down. The offset (100, 60) is therefore inside and 160 to the right is outside.
  EXPECT_EQ(layer->Red(1920 + 100, 1200 + 60), 255);
  EXPECT_EQ(layer->Red(1920 + 160, 1200), 0);
  EXPECT_EQ(layer->Red(10, 10), 0);
}

TEST_F(Slicing, SliceUploadsThePlateFlatAndRemovesItsDirectory) {
  auto client = agent_->Client();
  // Unlike the preview, this request is answered only after slicing and upload, so the client has
  // to wait longer for its reply.
  client.set_read_timeout(120);
  auto res = client.Post("/slice", httplib::Params{{"printer", printer_},
                                                   {"profile", "2"},
                                                   {"stl", model_.string()},
                                                   {"format", "OBJ"},  // not "obj": STL
                                                   {"name", "Box"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << agent_->Stdout() << agent_->Stderr();
  EXPECT_EQ(res->body, "");
  EXPECT_THAT(agent_->Stdout(), HasSubstr("Plate has been uploaded\n"));
  // After a successful upload no plate directory may remain in the temporary directory.
  EXPECT_TRUE(PlateDirs().empty());
  // Nobody is told the upload archive's path: it is gone too.
  for (const auto& entry : fs::directory_iterator(tmp_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("prepared")) << entry.path();
  }

  nlohmann::json uploads = Uploads();
  // Fatal, because the checks below index the first upload.
  ASSERT_EQ(uploads.size(), 1u);
  // Compares the whole object, so an additional form field would fail as well. The profile number
  // travels as text.
  EXPECT_EQ(uploads[0]["fields"], (nlohmann::json{{"Path", "Box"}, {"ProfileID", "2"}}));
  ASSERT_EQ(uploads[0]["files"].size(), 1u);
  const nlohmann::json& file = uploads[0]["files"][0];
  EXPECT_EQ(file["field"], "ZipFile");
  EXPECT_TRUE(file["filename"].get<std::string>().starts_with("prepared"));
  EXPECT_TRUE(file["filename"].get<std::string>().ends_with(".lumenvat"));
  std::vector<std::string> entries = testsupport::ZipNames(file["path"]);
  // This job uses profile 2, and its plate reaches at least layer 40, twice the count that profile
  // 1 gives for the same 1 mm box.
  for (std::string name : {"1.png", "40.png", "plate.json", "profile.json", "options.json"}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
  }
  // The archive is flat: a slash in a name would mean that a directory was packed along with the
  // files.
  for (const std::string& entry : entries) EXPECT_EQ(entry.find('/'), std::string::npos) << entry;
}

TEST_F(Slicing, PreparationFailuresAreServerErrors) {
  // Leaves a single profile, so that 4 is a well-formed number with no profile behind it, a
  // different failure from "abc", which is not a number at all.
  std::ofstream(fs::path(data_) / "profiles.json") << R"([{"ProfileID":1,"Depth":50}])";
  struct Case {
    std::string route, printer, profile, printed;
  };
  // The two routes print different heads before the same kind of message. Port 1 on loopback
  // normally has no listener, so that connection is refused at once and does not have to time out.
  const Case cases[] = {
      {"/slice/preview", printer_, "abc",
       "Error slice source file: profile \"abc\" is not a number"},
      {"/slice/preview", printer_, "4", "Error slice source file: Profile 4 not found"},
      {"/slice/preview", "127.0.0.1:1", "1",
       "Error slice source file: printer 127.0.0.1:1 refused the connection"},
      {"/slice", printer_, "", "Error processing file: profile \"\" is not a number"},
  };
  auto client = agent_->Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.printer + " " + c.profile);
    auto res = client.Post(c.route, httplib::Params{{"printer", c.printer},
                                                    {"profile", c.profile},
                                                    {"stl", model_.string()},
                                                    {"name", "x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The reply's message is the printed line's, after its head.
    EXPECT_EQ(nlohmann::json::parse(res->body)["message"],
              c.printed.substr(c.printed.find(": ") + 2));
    // The output gathers over all cases, which works because each case expects a line of its own.
    EXPECT_THAT(agent_->Stdout(), HasSubstr(c.printed));
  }
  // Checked once after the loop: none of the failed jobs may leave a plate directory or reach the
  // host.
  EXPECT_TRUE(PlateDirs().empty());
  EXPECT_TRUE(Uploads().empty());
}

// Model paths that are not files: refused at once, never a job waiting on a pipe for a writer
// or reading a device that never ends.
TEST_F(Slicing, ModelPathsThatAreNotFilesAreRefused) {
  // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here.
  const fs::path fifo = fs::path(tmp_) / "model.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, kind;
  };
  const Case cases[] = {
      {tmp_, "a directory"}, {fifo.string(), "a pipe"}, {"/dev/zero", "a device"}};
  auto client = agent_->Client();
  // Turns a job that hangs on one of these paths into a failed request after 20 seconds, so the
  // test itself cannot hang.
  client.set_read_timeout(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto res =
        client.Post("/slice/preview",
                    httplib::Params{{"printer", printer_}, {"profile", "1"}, {"stl", c.path}});
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 500);
    // The message must quote the path as sent and name what was found there, so a general failure
    // to open the file would not pass.
    EXPECT_THAT(agent_->Stdout(), HasSubstr("Error slice source file: model \"" + c.path +
                                            "\" is " + c.kind + ", not a model file"));
  }
  EXPECT_TRUE(PlateDirs().empty());
}

// A black screen-sized PNG: a mask that would blank every layer.
std::string BlackMaskPNG() {
  // Collects the encoder's output in memory and reports success for each write.
  struct Sink : png::Writer {
    std::string bytes;
    status::Result<> Write(std::span<const uint8_t> b) override {
      bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
  } sink;
  const uint8_t black[4] = {0, 0, 0, 255};
  png::View view;
  view.Pix = black;
  view.Width = 3840;
  view.Height = 2400;
  // Just one pixel is supplied, and the background of the same opaque black fills the rest. A full
  // buffer would take 3840 x 2400 x 4 bytes, about 37 MB.
  view.Content = png::Box{0, 0, 1, 1};
  view.Background = {0, 0, 0, 255};
  view.ContentOnly = true;
  EXPECT_TRUE(png::Encoder{}.Encode(sink, view));
  return sink.bytes;
}

// A printer host whose mask breaks off in the middle: the job has no mask, even though a mask
// file lies in the agent's working directory.
TEST(SlicingMask, MaskThatCannotBeFetchedMeansNoMask) {
  // Runs inside the test instead of printersim, because the mask reply has to break off on
  // purpose. The machine and profile documents are served whole, so the mask is the one thing that
  // fails.
  httplib::Server host;
  host.Get("/json/db/machine.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(defaults::kMachineJSON), "application/json");
  });
  host.Get("/json/db/profiles.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(defaults::kProfilesJSON), "application/json");
  });
  host.Get("/static/plates/mask.png", [](const httplib::Request&, httplib::Response& res) {
    // The headers promise 100000 bytes, then the provider gives up before sending any. The client
    // sees a reply that starts well and ends short, not a plain error status.
    res.set_content_provider(100000, "image/png",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  });
  // Bound before the thread starts, so the port is known here and can be given to the agent.
  const int port = host.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&host] { host.listen_after_bind(); });
  // Destroying a thread that is still joinable ends the program, so each return from a failed
  // ASSERT must pass through this guard. It stops the server first, as join would otherwise wait
  // for a loop that never ends.
  struct Stop {
    httplib::Server& host;
    std::thread& serving;
    ~Stop() {
      host.stop();
      serving.join();
    }
  } stop{host, serving};

  const fs::path tmp = testsupport::MakeTempDir("agenttmp");
  const fs::path model = tmp / "box.stl";
  testsupport::WriteBoxStl(model, -5, -3, 5, 3, 1);
  // Declared after the guard and so destroyed before it: the agent goes away while its host is
  // still serving.
  testsupport::AgentProcess agent(AGENT_PATH, {}, {"TMPDIR=" + tmp.string()});
  ASSERT_TRUE(agent.ready());
  fs::create_directories(fs::path(agent.dir()) / "public/plates");
  // The bait: if the agent fell back to this local file, the mask would blank the layer and the
  // centre pixel below would be 0.
  std::ofstream(fs::path(agent.dir()) / "public/plates/mask.png", std::ios::binary)
      << BlackMaskPNG();

  auto client = agent.Client();
  auto started = client.Post("/slice/preview",
                             httplib::Params{{"printer", "127.0.0.1:" + std::to_string(port)},
                                             {"profile", "1"},
                                             {"stl", model.string()}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << agent.Stdout();
  const fs::path dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The file alone is enough to wait for, since this agent runs a single job.
  while (!fs::exists(dir / "plate.json") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(fs::exists(dir / "plate.json")) << agent.Stderr();
  auto layer = testsupport::DecodePngFile(dir / "10.png");
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->Red(1920, 1200), 255);
  auto log = client.Get("/log");
  ASSERT_TRUE(log);
  EXPECT_THAT(log->body, Not(HasSubstr("Applying mask file")));
  // The lit pixel shows that no mask was applied. The log shows why: the fetch was tried and
  // failed, and was not simply skipped.
  EXPECT_THAT(log->body, HasSubstr("mask could not be fetched"));
  fs::remove_all(tmp);
}

}  // namespace
