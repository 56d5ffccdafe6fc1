// vatslice as the tool a user reaches for: island features with their report, print time and
// resin, the fit check, the JSON summary, and printers (settings from a host, discovery, sending)
// against printersim and against small hosts of the test's own that misbehave.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/discovery/netns.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/host.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testsupport::BoxFacets;
using testsupport::Facet;
using testsupport::Join;
using testsupport::WriteStl;

// A cavity shaped as a flat pyramid (a tent ceiling), wound inward: its ceiling closes a ring
// at a time, so the guard flags several layers in a row.
std::vector<Facet> TentCavity(float x0, float y0, float x1, float y1, float z, float apex) {
  const testsupport::Vertex b[4] = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
  const testsupport::Vertex a = {(x0 + x1) / 2, (y0 + y1) / 2, apex};
  std::vector<Facet> out = {{b[0], b[1], b[2]}, {b[0], b[2], b[3]}};
  for (int i = 0; i < 4; ++i) out.push_back({b[i], a, b[(i + 1) % 4]});
  return out;
}

// A small screen keeps the runs short: 440 x 300 pixels of 50 µm (22 x 15 mm), sectors of
// 16 pixels (0.8 mm), 150 mm of Z travel (the built-in motor settings).
constexpr const char* kSmallMachine =
    R"({"ProjectorWidth": 440, "ProjectorHeight": 300, "XYRes": 50, "PreviewGenerate": 0,
        "ZAxisHeight": 240000, "MotorDegree": 1.8, "MicroStep": 16, "LeadscrewPitch": 2})";

// One profile whose print time is easy to tell: 2 s a layer, no bottom layers, no lift, no
// waits: each 50 µm layer adds 0.05 mm at the default 60 mm/min (0.05 s).
constexpr const char* kPlainProfile =
    R"([{"ProfileID": 1, "Title": "plain", "Depth": 50, "CureTime": 2, "BlankColor": "#000000",
         "FillColor": "#ffffff", "AntiAlias": 1}])";

using testsupport::Outcome;

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("vatslice-tool");
    std::ofstream(dir_ / "machine.json") << kSmallMachine;
    std::ofstream(dir_ / "profiles.json") << kPlainProfile;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Run(std::vector<std::string> args, bool small = true) {
    if (small) {
      args.insert(args.begin(), {"-m", (dir_ / "machine.json").string(), "-p",
                                 (dir_ / "profiles.json").string()});
    }
    return testsupport::RunToEnd(VATSLICE_PATH, std::move(args));
  }

  nlohmann::json Summary(const Outcome& o) {
    auto j = nlohmann::json::parse(o.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << o.out << o.err;
    return j;
  }

  fs::path dir_;
};

TEST_F(Tool, FloatingBlockAndCantileverAreTwoFeaturesWithPictures) {
  // A column with an arm hanging out 3 mm up, and a block floating 1 mm above the plate. The
  // model (15 x 3 mm) is centred: its x runs from -7.5 to 7.5 mm.
  WriteStl(dir_ / "parts.stl", Join({BoxFacets({0, 0, 0, 3, 3, 4}), BoxFacets({3, 0, 3, 9, 3, 4}),
                                     BoxFacets({12, 0, 1, 15, 3, 2.5f})}));
  const fs::path plate = dir_ / "plate", report = dir_ / "report";
  Outcome r =
      Run({"--json", "--report", report.string(), (dir_ / "parts.stl").string(), plate.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json s = Summary(r);
  ASSERT_EQ(s["features"].size(), 2u) << s.dump(1);

  struct Want {
    const char* kind;
    double height, x, area;
  } want[] = {{"island", 1.0, 13.5 - 7.5, 9}, {"overhang", 3.0, 6 - 7.5, 18}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].kind);
    const nlohmann::json& f = s["features"][i];
    EXPECT_EQ(f["id"], i + 1);
    EXPECT_EQ(f["kind"], want[i].kind);
    EXPECT_NEAR(f["height"].get<double>(), want[i].height + 0.05, 0.051);
    EXPECT_NEAR(f["centre"]["x"].get<double>(), want[i].x, 0.1);
    EXPECT_NEAR(f["centre"]["y"].get<double>(), 0, 0.1);
    EXPECT_NEAR(f["extent"]["maxY"].get<double>() - f["extent"]["minY"].get<double>(), 3, 0.15);
    EXPECT_NEAR(f["area"].get<double>(), want[i].area, want[i].area * 0.08);
    EXPECT_EQ(f["picture"], "feature-" + std::to_string(i + 1) + ".png");

    // The picture shows the layer with the feature in red.
    auto picture = testsupport::DecodePngFile(report / f["picture"].get<std::string>());
    ASSERT_TRUE(picture);
    size_t red = 0, grey = 0;
    for (size_t p = 0; p < picture->rgba.size(); p += 4) {
      red += picture->rgba[p] == 230 && picture->rgba[p + 1] == 30;
      grey += picture->rgba[p] == 200 && picture->rgba[p + 1] == 200;
    }
    EXPECT_NEAR(double(red), want[i].area / (0.05 * 0.05), want[i].area / (0.05 * 0.05) * 0.1);
    EXPECT_EQ(grey > 0, i == 1);  // the arm's layer also shows the column it hangs from
  }
  EXPECT_EQ(s["overhangLayers"].size(), 2u);
  EXPECT_EQ(s["report"], report.string());
  EXPECT_TRUE(testsupport::DecodePngFile(report / "overview.png"));
  std::ifstream in(report / "islands.json");
  const auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["features"], s["features"]);

  // The plate directory holds the plate and nothing of the report.
  for (const auto& entry : fs::directory_iterator(plate)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.ends_with(".png") || name.ends_with(".json")) << name;
    EXPECT_EQ(name.find("feature"), std::string::npos);
    EXPECT_NE(name, "islands.json");
    EXPECT_NE(name, "overview.png");
  }
}

TEST_F(Tool, OneFeaturePerRealProblem) {
  struct Case {
    const char* name;
    std::vector<Facet> model;
    std::vector<std::string> kinds;
    bool severalLayers;  // the first feature gathers several flagged layers
  } cases[] = {
      {"a plain block", BoxFacets({0, 0, 0, 10, 10, 2}), {}, false},
      // A hollowed block whose cavity closes over several layers, and a block in mid-air.
      {"hollow block and island",
       Join({BoxFacets({0, 0, 0, 16, 12, 3}), TentCavity(2, 2, 14, 10, 1.0f, 1.25f),
             BoxFacets({18, 0, 1, 20, 2, 2})}),
       {"island", "overhang"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStl(dir_ / "model.stl", c.model);
    fs::remove_all(dir_ / "plate");
    Outcome r = Run({(dir_ / "model.stl").string(), (dir_ / "plate").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.kinds.empty()) {
      EXPECT_THAT(r.out, HasSubstr("features: none\n"));
      continue;
    }
    EXPECT_THAT(r.out, HasSubstr("features: " + std::to_string(c.kinds.size()) + "\n"));
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_THAT(r.out, HasSubstr("  " + std::to_string(i + 1) + ". " + c.kinds[i] + " at layer"));
    }
    // The cavity's ceiling is flagged on several layers, yet it is one feature.
    const size_t at = r.out.find("overhang layers: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_THAT(r.out.substr(at, r.out.find('\n', at) - at), HasSubstr(", "));
    EXPECT_THAT(r.out, HasSubstr(" flagged\n"));
  }
}

TEST_F(Tool, PrintTimeResinAndTheJSONSummary) {
  // 10 x 10 x 1 mm: 20 layers of 2.05 s, 0.1 ml.
  WriteStl(dir_ / "box.stl", BoxFacets({0, 0, 0, 10, 10, 1}));
  Outcome r = Run({"--json", (dir_ / "box.stl").string(), (dir_ / "plate").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json s = Summary(r);
  EXPECT_EQ(s["layers"], 20);
  EXPECT_EQ(s["printSeconds"], 41);
  EXPECT_NEAR(s["resinMl"].get<double>(), 0.1, 0.005);
  EXPECT_EQ(s["features"], nlohmann::json::array());
  EXPECT_EQ(s["faultyLayers"], nlohmann::json::array());
  EXPECT_EQ(s["wholeScreenLayers"], nlohmann::json::array());
  EXPECT_EQ(s["fits"], true);
  EXPECT_TRUE(s["seconds"].is_number());

  fs::remove_all(dir_ / "plate");
  r = Run({(dir_ / "box.stl").string(), (dir_ / "plate").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("print time: 41 s (estimate)\n"));
}

TEST_F(Tool, JSONSummaryAloneOnStandardOutputBesideAVectorArchive) {
  WriteStl(dir_ / "box.stl", BoxFacets({0, 0, 0, 4, 4, 0.5f}));
  const fs::path archive = dir_ / "box.nslice";
  Outcome r = Run({"--json", "--nslice", archive.string(), (dir_ / "box.stl").string(),
                   (dir_ / "plate").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Summary(r)["layers"], 10);
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_THAT(r.err, HasSubstr("nslice: " + archive.string() + "\n"));
}

TEST_F(Tool, ModelThatDoesNotFit) {
  // 30 x 20 mm on the 22 x 15 mm screen: 4 mm past the left and right edges, 2.5 mm past the
  // back and front; lit over the whole screen on every layer.
  WriteStl(dir_ / "big.stl", BoxFacets({0, 0, 0, 30, 20, 0.5f}));
  const fs::path plate = dir_ / "plate";
  Outcome strict = Run({"--strict", (dir_ / "big.stl").string(), plate.string()});
  EXPECT_EQ(strict.status, 1);
  EXPECT_THAT(strict.err,
              HasSubstr("vatslice: the model does not fit the printer: it reaches 4.0 mm past the "
                        "left edge, 4.0 mm past the right edge, 2.5 mm past the back edge and "
                        "2.5 mm past the front edge of the 22.0 x 15.0 mm screen"));
  EXPECT_FALSE(fs::exists(plate));

  Outcome r = Run({(dir_ / "big.stl").string(), plate.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("vatslice: warning: the model does not fit the printer: it "
                               "reaches 4.0 mm past the left edge"));
  EXPECT_THAT(r.out, HasSubstr("whole screen lit: layers 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 (10)"));
  EXPECT_THAT(r.out, HasSubstr("fit: the model does not fit the printer"));

  // Taller than the build height (150 mm): said before slicing.
  WriteStl(dir_ / "tall.stl", BoxFacets({0, 0, 0, 2, 2, 151}));
  Outcome tall = Run({"--strict", (dir_ / "tall.stl").string(), (dir_ / "tall").string()});
  EXPECT_EQ(tall.status, 1);
  EXPECT_THAT(tall.err, HasSubstr("it reaches 1.0 mm above the 150.0 mm build height"));
}

TEST_F(Tool, PrinterSettingsAndSendingThroughPrintersim) {
  auto started = testsupport::Host::Start(PRINTERSIM_PATH);
  ASSERT_TRUE(started) << started.error().message();
  const testsupport::Host& sim = *started;
  WriteStl(dir_ / "box.stl", BoxFacets({0, 0, 0, 4, 4, 0.5f}));
  const fs::path plate = dir_ / "plate";
  Outcome r = Run({"--printer", sim.address(), "-i", "2", "--send", sim.address(), "--name",
                   "Bracket", (dir_ / "box.stl").string(), plate.string()},
                  false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("sent: Bracket to " + sim.address() + "\n"));
  EXPECT_THAT(r.err, HasSubstr("sending: 100%"));

  // The host's machine (3840 x 2400) and its profile 2 (25 µm): 20 layers.
  std::ifstream options(plate / "options.json");
  EXPECT_EQ(nlohmann::json::parse(options)["PWidth"], 3840);
  EXPECT_THAT(r.out, HasSubstr("layers: 20\n"));

  const nlohmann::json uploads = nlohmann::json::parse(sim.UploadsText());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["fields"], (nlohmann::json{{"Path", "Bracket"}, {"ProfileID", "2"}}));
  ASSERT_EQ(uploads[0]["files"].size(), 1u);
  EXPECT_EQ(uploads[0]["files"][0]["field"], "ZipFile");
  EXPECT_TRUE(uploads[0]["files"][0]["filename"].get<std::string>().ends_with(".lumenvat"));
  const auto entries = testsupport::ZipNames(uploads[0]["files"][0]["path"].get<std::string>());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "20.png"), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "plate.json"), entries.end());

  // The host's profiles, as --list-profiles shows them.
  Outcome list = Run({"--printer", sim.address(), "--list-profiles"}, false);
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("(machine default)"));
}

// A host of the test's own: answers every request with `status` and `body`.
class BadHost {
 public:
  BadHost(int status, std::string body) {
    server_.Get(".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    server_.Post(".*", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BadHost() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(Tool, HostFailuresInPlainWords) {
  BadHost full(507, R"({"message":"disk full"})");
  BadHost busy(503, "printer is busy printing");
  BadHost page(404, "<html><body>Not here</body></html>");
  testsupport::FaultyHost silent(testsupport::Silent);
  testsupport::FaultyHost hangsUp([](testsupport::FaultyHost&, int conn) {
    shutdown(conn, SHUT_RDWR);  // at once, before or while the request comes
  });
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  WriteStl(dir_ / "box.stl", BoxFacets({0, 0, 0, 4, 4, 0.2f}));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {"settings, refused",
       {"--printer", refused},
       "vatslice: printer " + refused + " refused the connection\n"},
      {"settings, status",
       {"--printer", busy.address()},
       "vatslice: printer " + busy.address() +
           " answered status 503 (Service Unavailable) to /json/db/machine.json: printer is "
           "busy printing\n"},
      {"settings, error page",
       {"--printer", page.address()},
       "vatslice: printer " + page.address() +
           " answered status 404 (Not Found) to /json/db/machine.json\n"},
      {"settings, silent", {"--timeout", "1", "--printer", silent.address()}, " within 1 s\n"},
      {"settings, hangs up",
       {"--printer", hangsUp.address()},
       // before or while it was sent the request: either is said
       "vatslice: printer " + hangsUp.address() + " closed the connection "},
      {"send, refused",
       {"--send", refused},
       "vatslice: sending the plate failed: printer " + refused + " refused the connection; "},
      {"send, status",
       {"--send", full.address()},
       "vatslice: sending the plate failed: printer " + full.address() +
           " answered status 507 (Insufficient Storage) to the plate: disk full; the plate is in "},
      {"send, silent",
       {"--timeout", "1", "--send", silent.address()},
       "vatslice: sending the plate failed: printer " + silent.address() +
           " was sent the whole plate but did not answer; it may have the plate, check the "
           "printer before sending it again; the plate is in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "plate");
    std::vector<std::string> args = c.args;
    const bool send = args[args.size() - 2] == "--send";
    if (send) args.insert(args.begin(), {"-m", (dir_ / "machine.json").string()});
    args.insert(args.end(), {(dir_ / "box.stl").string(), (dir_ / "plate").string()});
    Outcome r = Run(args, false);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(c.says));
    // Sending fails after the plate was made: it stays, and the summary was printed.
    EXPECT_EQ(fs::exists(dir_ / "plate" / "plate.json"), send);
    EXPECT_EQ(r.out.find("plate: ") == 0, send);
  }
}

TEST(AgentLog, UploadFailureIsLoggedInPlainWords) {
  BadHost full(507, R"({"message":"disk full"})");
  const fs::path plate = testsupport::MakeTempDir("slicerplate");
  std::ofstream(plate / "plate.json") << "{}";
  std::ofstream(plate / "1.png") << "layer";
  testsupport::AgentProcess agent(AGENT_PATH, {});
  ASSERT_TRUE(agent.ready());
  auto client = agent.Client();
  auto sent = client.Post("/slice/send", httplib::Params{{"path", plate.string()},
                                                         {"printer", full.address()},
                                                         {"profile", "1"},
                                                         {"name", "Bracket"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 500);
  const std::string said = "printer " + full.address() +
                           " answered status 507 (Insufficient Storage) to the plate: disk full";
  EXPECT_THAT(agent.Stdout(), HasSubstr("Error uploading file: " + said));
  auto log = client.Get("/log");
  ASSERT_TRUE(log);
  EXPECT_THAT(log->body, HasSubstr(said));
  fs::remove_all(plate);
}

TEST(Discover, ListsPrintersWithTheirProfiles) {
  // Inside a network namespace of its own only this printersim answers the searches.
  auto outcome = discovery::netns::RunIsolated([] {
    auto sim = testsupport::Host::Start(PRINTERSIM_PATH, true);
    if (!sim) return "printersim did not start: " + sim.error().message();
    testsupport::AgentProcess run(VATSLICE_PATH, {"--discover", "--json"}, {}, false);
    if (run.WaitExit(60) != 0) return "exit " + run.Stderr();
    return run.Stdout() + "address " + sim->address();
  });
  if (outcome.skipped) GTEST_SKIP() << "no network namespace here: " << outcome.output;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  const size_t at = outcome.output.rfind("address ");
  ASSERT_NE(at, std::string::npos) << outcome.output;
  const std::string address = outcome.output.substr(at + 8);
  const auto list = nlohmann::json::parse(outcome.output.substr(0, at), nullptr, false);
  ASSERT_TRUE(list.is_array()) << outcome.output;
  ASSERT_EQ(list.size(), 1u) << outcome.output;
  EXPECT_EQ(list[0]["address"], address);
  EXPECT_EQ(list[0]["name"], "LumenVat Simulator");
  EXPECT_EQ(list[0]["profiles"].size(), 3u);
}

TEST(Discover, JSONAloneOnStandardOutputWhenAPrinterDoesNotAnswer) {
  // The printer answers discovery and its machine, but its profile list never comes (a pipe no
  // one writes to stands in its data directory): the host client says so in a line of its own.
  auto outcome = discovery::netns::RunIsolated([] {
    auto sim = testsupport::Host::Start(PRINTERSIM_PATH, true);
    if (!sim) return "printersim did not start: " + sim.error().message();
    const std::string stalled = sim->data() + "/profiles.json";
    if (mkfifo(stalled.c_str(), 0600) != 0) return std::string("no pipe in the data directory");
    testsupport::AgentProcess run(VATSLICE_PATH, {"--discover", "--json", "--timeout", "1"}, {},
                                  false);
    const int status = run.WaitExit(60);
    // Lets the simulator's stalled request end, so that it can stop.
    if (int w = open(stalled.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) close(w);
    if (status != 0) return "exit " + run.Stderr();
    return run.Stdout() + "\nstderr " + run.Stderr();
  });
  if (outcome.skipped) GTEST_SKIP() << "no network namespace here: " << outcome.output;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  const size_t at = outcome.output.rfind("\nstderr ");
  ASSERT_NE(at, std::string::npos) << outcome.output;
  const auto list = nlohmann::json::parse(outcome.output.substr(0, at), nullptr, false);
  ASSERT_TRUE(list.is_array()) << outcome.output;
  ASSERT_EQ(list.size(), 1u) << outcome.output;
  EXPECT_EQ(list[0]["name"], "LumenVat Simulator");
  EXPECT_EQ(list[0]["profiles"].size(), 0u);
  EXPECT_THAT(list[0].value("problem", ""), HasSubstr("within 1 s"));
  EXPECT_THAT(outcome.output.substr(at), HasSubstr("LumenVat does NOT respond."));
}

}  // namespace
