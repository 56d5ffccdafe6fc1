// The agent and printersim as processes on free loopback ports: printer listing (from
// network.json and by discovery inside a network namespace of the test's own), profile lists,
// and sending or downloading an existing plate directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/discovery/netns.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/printersim_launch.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::AgentProcess;
using testsupport::MakeTempDir;
using testsupport::ReadAll;

// The reply of a failed request: status 500 and {"message": what was wrong}.
std::string ErrorReply(const std::string& message) {
  // Dumping the message through nlohmann::json quotes and escapes it, so a message holding quotes
  // still gives a valid body. The text a "b" becomes {"message":"a \"b\""}. The final newline
  // belongs to the body the caller compares.
  return "{\"message\":" + nlohmann::json(message).dump() + "}\n";
}

// The entry names of a ZIP archive, sorted, or {"unreadable"}.
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names = testsupport::ZipNames(path);
  // Sorting makes the result independent of the order in which the files were packed, so it can be
  // compared with a literal list or with another archive's names.
  std::sort(names.begin(), names.end());
  return names;
}

// printersim with a data directory of its own; files given are written there first.
class Sim {
 public:
  // The caller's arguments replace the defaults as a whole, and only --data is added to them. A
  // test that needs mDNS and SSDP therefore passes a list without the two switches.
  explicit Sim(const std::map<std::string, std::string>& files = {},
               std::vector<std::string> args = {"--bind", "127.0.0.1", "--no-mdns", "--no-ssdp"})
      : dir_(MakeTempDir("simdata")) {
    // Each stream is a temporary that is closed at the end of its statement, so the documents are
    // complete on disk before the process starts.
    for (const auto& [name, text] : files) std::ofstream(fs::path(dir_) / name) << text;
    args.insert(args.end(), {"--data", dir_});
    auto process = printersim::Process::Start(PRINTERSIM_PATH, args);
    // A failed start leaves process_ empty and the object constructed. Callers must check ok()
    // before they use port(), address() or Uploads(), which dereference process_.
    if (!process) {
      std::fprintf(stderr, "printersim: %s\n", process.error().message().c_str());
      return;
    }
    process_.emplace(std::move(*process));
  }
  ~Sim() {
    // Members are destroyed only after the destructor's body, so without this reset the directory
    // would be removed while the process object still existed.
    process_.reset();
    fs::remove_all(dir_);
  }
  bool ok() const { return process_.has_value(); }
  std::string port() const { return std::to_string(process_->port()); }
  std::string address() const { return "127.0.0.1:" + port(); }
  // Without a reply the answer is a null JSON value, whose size() is 0, so a check of the expected
  // number of uploads fails instead of parsing nothing.
  nlohmann::json Uploads() const {
    httplib::Client client("127.0.0.1", process_->port());
    auto res = client.Get("/uploads");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }

 private:
  std::string dir_;
  std::optional<printersim::Process> process_;
};

// Three hosts cover the outcomes of a listing: one that answers fully, one whose profile list
// yields no profiles, and a port that refuses the connection. The last two must neither fail the
// whole listing nor drop out of it.
TEST(PrinterHandlers, ListingFromNetworkJSONAndProfileLists) {
  Sim fine;
  Sim odd(std::map<std::string, std::string>{
      {"machine.json", R"({"Name":"Odd"})"},
      {"profiles.json", R"([{"Title":"Half","ProfileID":1,"Depth":50.5}])"}});
  ASSERT_TRUE(fine.ok() && odd.ok());
  AgentProcess agent(AGENT_PATH, {});
  ASSERT_TRUE(agent.ready());
  // The file is written after the agent has started, so the listing below can match only if the
  // agent reads it when the request comes.
  std::ofstream(fs::path(agent.dir()) / "network.json")
      << nlohmann::json({fine.address(), odd.address(), "127.0.0.1:1"}).dump();
  auto client = agent.Client();

  auto details = client.Get("/printer-details");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->status, 200);
  EXPECT_EQ(details->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  auto listing = nlohmann::json::parse(details->body);
  ASSERT_EQ(listing["printers_array"].size(), 3u) << details->body;
  EXPECT_EQ(listing["printers_array"][0]["name"], "LumenVat Simulator");
  EXPECT_EQ(listing["printers_array"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(listing["printers_array"][0]["port"], fine.port());
  EXPECT_EQ(listing["printers_array"][0]["profiles_array"].size(), 3u);
  // The whole object is compared, so an extra key would fail too. The name still comes from the
  // printer's own document, while the profile list is null and not an empty array.
  EXPECT_EQ(listing["printers_array"][1], (nlohmann::json{{"name", "Odd"},
                                                          {"ip", "127.0.0.1"},
                                                          {"port", odd.port()},
                                                          {"profiles_array", nullptr}}));
  // A host that cannot be reached keeps its place in the order of network.json, with its address
  // split into ip and port and an empty name.
  EXPECT_EQ(listing["printers_array"][2],
            (nlohmann::json{
                {"name", ""}, {"ip", "127.0.0.1"}, {"port", "1"}, {"profiles_array", nullptr}}));

  auto profiles = client.Get("/printer-profiles/" + fine.address());
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->status, 200);
  auto summaries = nlohmann::json::parse(profiles->body);
  ASSERT_EQ(summaries.size(), 3u);
  // The order counts as well as the content: index 0 must hold ProfileID 1 and index 2 ProfileID
  // 3.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(summaries[i]["ProfileID"], i + 1);
    EXPECT_EQ(summaries[i].size(), 3u);  // Title, ProfileID, Depth only
  }

  struct Case {
    std::string host;
    std::string printed;
  };
  // For the first host only the fixed start of the printed line is given here; the rest is checked
  // through the message in the reply. The second host's line is given in full.
  const Case failures[] = {
      {odd.address(), "Issue fetching profiles:  "},
      {"127.0.0.1:1", "Issue fetching profiles:  printer 127.0.0.1:1 refused the connection"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.host);
    auto res = client.Get("/printer-profiles/" + c.host);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The reply says what the printed line says.
    const std::string message = nlohmann::json::parse(res->body)["message"];
    // An empty message would be a substring of any output, so without this line the next check
    // could pass on nothing.
    EXPECT_FALSE(message.empty());
    EXPECT_THAT(agent.Stdout(), HasSubstr(message));
    EXPECT_THAT(agent.Stdout(), HasSubstr(c.printed));
  }
}

// The isolated function makes no assertions. It returns one text, either a reason for failing or
// status, body and port run together, and the test takes outcome.output apart afterwards.
TEST(PrinterHandlers, EmptyNetworkJSONFallsBackToDiscovery) {
  // Inside a namespace of its own the agent's discovery reaches only this printersim.
  auto outcome = discovery::netns::RunIsolated([] {
    Sim sim({}, {"--bind", "0.0.0.0"});
    if (!sim.ok()) return std::string("printersim did not start");
    AgentProcess agent(AGENT_PATH, {});
    if (!agent.ready()) return std::string("agent did not start");
    // An empty array is the case under test: the file is there but names no printer.
    std::ofstream(fs::path(agent.dir()) / "network.json") << "[]";
    auto client = agent.Client();
    auto res = client.Get("/printer-details");
    if (!res) return std::string("no reply");
    return std::to_string(res->status) + " " + res->body + "port " + sim.port();
  });
  if (outcome.skipped) GTEST_SKIP() << "no network namespace here: " << outcome.output;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  // The last "port " is the marker added by the isolated function, hence rfind. From "200 {}port
  // 80" it is found at 6, so the port is what follows from 11, "80", and the body is the 2
  // characters from 4, "{}". Without a marker npos + 5 wraps to 4, which lies within each of the
  // failure texts, so substr does not throw and the next assertion can show the text.
  const std::string port = outcome.output.substr(outcome.output.rfind("port ") + 5);
  ASSERT_THAT(outcome.output, ::testing::StartsWith("200 ")) << outcome.output;
  auto body = outcome.output.substr(4, outcome.output.rfind("port ") - 4);
  auto listing = nlohmann::json::parse(body);
  // Neither mDNS nor SSDP is switched off for this simulator, and still it must be listed once.
  ASSERT_EQ(listing["printers_array"].size(), 1u) << body;
  EXPECT_EQ(listing["printers_array"][0]["name"], "LumenVat Simulator");
  EXPECT_EQ(listing["printers_array"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(listing["printers_array"][0]["port"], port);
  EXPECT_EQ(listing["printers_array"][0]["profiles_array"].size(), 3u);
}

TEST(PrinterHandlers, DiscoveryFailureIsAServerError) {
  // Without network.json discovery runs; its SSDP search cannot listen on its fixed port while
  // another socket holds it, and the listing fails.
  auto outcome = discovery::netns::RunIsolated([] {
    // The address in `local` stays zero, which binds the port on all local addresses, and no reuse
    // option is set on the socket, so a later bind of the same port is refused.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(12218);
    if (bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return std::string("cannot hold the SSDP port");
    }
    AgentProcess agent(AGENT_PATH, {});
    if (!agent.ready()) return std::string("agent did not start");
    auto res = agent.Client().Get("/printer-details");
    // The socket must stay open until the reply is in; closed earlier, it would free the port for
    // the agent's search.
    close(holder);
    if (!res) return std::string("no reply");
    return std::to_string(res->status) + " " + res->body + agent.Stdout();
  });
  if (outcome.skipped) GTEST_SKIP() << "no network namespace here: " << outcome.output;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_THAT(outcome.output, ::testing::StartsWith("500 {\"message\":\"binding UDP"));
  // The leading newline requires the printed error to begin a line of its own in the joined text
  // of reply and standard output.
  EXPECT_THAT(outcome.output, HasSubstr("\nSearch/discovery error:  "));
}

TEST(SliceHandlers, SendAndDownloadAPlateDirectory) {
  Sim sim;
  ASSERT_TRUE(sim.ok());
  // The agent's archives go to a temporary directory of the test's own.
  const fs::path tmp = MakeTempDir("agenttmp");
  AgentProcess agent(AGENT_PATH, {}, {"TMPDIR=" + tmp.string()});
  ASSERT_TRUE(agent.ready());
  auto client = agent.Client();

  const fs::path plate = MakeTempDir("slicerplate");
  // The files hold plain text, neither images nor JSON, so the successes below also show that
  // packing does not depend on what the files contain.
  for (std::string name : {"1.png", "2.png", "plate.json", "profile.json"}) {
    std::ofstream(plate / name) << "content of " << name;
  }
  std::vector<std::string> archives;

  auto sent = client.Post("/slice/send", httplib::Params{{"path", plate.string()},
                                                         {"printer", sim.address()},
                                                         {"profile", "2"},
                                                         {"name", "Bracket"}});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  const std::string archive = nlohmann::json::parse(sent->body)["file"];
  archives.push_back(archive);
  EXPECT_EQ(fs::path(archive).filename().string().substr(0, 8), "prepared");
  EXPECT_EQ(Entries(archive),
            (std::vector<std::string>{"1.png", "2.png", "plate.json", "profile.json"}));
  EXPECT_THAT(agent.Stdout(), HasSubstr("Plate has been uploaded\n"));

  nlohmann::json uploads = sim.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["fields"], (nlohmann::json{{"Path", "Bracket"}, {"ProfileID", "2"}}));
  ASSERT_EQ(uploads[0]["files"].size(), 1u);
  EXPECT_EQ(uploads[0]["files"][0]["field"], "ZipFile");
  EXPECT_EQ(uploads[0]["files"][0]["filename"],
            fs::path(archive).filename().string() + ".lumenvat");
  // The simulator's "path" names its stored copy, which the test can open because both run on one
  // machine. Comparing the bytes shows that the archive arrived unchanged and is still on disk
  // after the upload.
  EXPECT_EQ(ReadAll(uploads[0]["files"][0]["path"].get<std::string>()), ReadAll(archive));

  auto download = client.Post("/slice/download", httplib::Params{{"path", plate.string()}});
  ASSERT_TRUE(download);
  ASSERT_EQ(download->status, 200);
  const std::string copy = nlohmann::json::parse(download->body)["file"];
  archives.push_back(copy);
  // Each request must write an archive of its own; a shared name would let a download overwrite
  // the one already handed out.
  EXPECT_NE(copy, archive);
  EXPECT_EQ(Entries(copy), Entries(archive));

  // Only plate directories are packed: never the temporary directory with the archives left
  // there, nor a directory that does not exist.
  const fs::path bare = MakeTempDir("notaplate");
  std::ofstream(bare / "1.png") << "content";
  // Two routes with four paths make eight refusals: a missing directory, the temporary directory
  // itself, one with a layer but no plate.json, and an empty path.
  for (const std::string& route : {std::string("/slice/download"), std::string("/slice/send")}) {
    for (const std::string& path :
         {(plate / "missing").string(), tmp.string(), bare.string(), std::string()}) {
      SCOPED_TRACE(route + " " + path);
      auto refused = client.Post(
          route,
          httplib::Params{
              {"path", path}, {"printer", sim.address()}, {"profile", "2"}, {"name", "Bracket"}});
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 500);
      EXPECT_THAT(agent.Stdout(), HasSubstr("Error zip folder: \"" + path +
                                            "\" is not a plate directory (it has no plate.json)"));
    }
  }
  fs::remove_all(bare);
  size_t left = 0;
  // A bool is added for each entry, so files that qualify count 1 and the others 0. The expected
  // total is 2, one archive per success, which shows that the refusals left none. The count comes
  // before the send to the unreachable printer and so says nothing about that request.
  for (const auto& entry : fs::directory_iterator(tmp)) {
    // The archives, beside the agent's list of what it keeps.
    left +=
        entry.is_regular_file() && !entry.path().filename().string().starts_with("lumenvat-kept-");
  }
  EXPECT_EQ(left, archives.size());

  auto unreachable = client.Post("/slice/send", httplib::Params{{"path", plate.string()},
                                                                {"printer", "127.0.0.1:1"},
                                                                {"profile", "2"},
                                                                {"name", "Bracket"}});
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->status, 500);
  EXPECT_EQ(unreachable->body, ErrorReply("printer 127.0.0.1:1 refused the connection"));
  EXPECT_THAT(agent.Stdout(),
              HasSubstr("Error uploading file: printer 127.0.0.1:1 refused the connection"));
  EXPECT_EQ(sim.Uploads().size(), 1u);

  // rfind with position 0 can match only at the very start, which makes this a test for the
  // prefix.
  for (const std::string& path : archives) EXPECT_EQ(path.rfind(tmp.string(), 0), 0u) << path;
  fs::remove_all(tmp);
  fs::remove_all(plate);
}

}  // namespace

namespace {

TEST(SliceHandlers, ConversionReadsThePlateFilesThenChecksTheFormat) {
  AgentProcess agent(AGENT_PATH, {});
  ASSERT_TRUE(agent.ready());
  auto client = agent.Client();
  const fs::path plate = MakeTempDir("slicerplate");
  struct Case {
    std::string file_to_add, format;
    int status;
    std::string printed;  // what the request adds to standard output
  };
  // The rows build on each other: the directory starts empty and gains one file per row, so each
  // row gets one step further before it fails. They cannot be reordered or run alone. The "bmp"
  // row comes once all three files exist, so only the format is left to refuse.
  const Case cases[] = {
      {"", "ctb", 500, "Error loading plate meta file: File " + (plate / "plate.json").string()},
      {"plate.json", "ctb", 500, "Error loading profile meta file: "},
      {"profile.json", "ctb", 500, "Error loading options meta file: "},
      {"options.json", "bmp", 500, ""},
      // The plate records no layers, so the conversion itself fails: status 200, no file.
      {"", "ctb", 200, "Error converting plate: "},
      {"", "zcodex", 200, "Error converting plate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_to_add + " " + c.format);
    if (!c.file_to_add.empty()) std::ofstream(plate / c.file_to_add) << "{}";
    // Standard output accumulates over the agent's life. Cutting off the length seen before the
    // request leaves only what this row printed, so an earlier row's message cannot satisfy a
    // later one.
    const std::string before = agent.Stdout();
    auto res = client.Post("/slice/convert/" + c.format, httplib::Params{{"path", plate.string()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Here the status does not tell of the failure; a client has to notice the empty file name.
    if (c.status == 200) {
      EXPECT_EQ(res->body, "{\"file\":\"\"}\n");
    }
    const std::string printed = agent.Stdout().substr(before.size());
    // Every text starts with the empty string, so a row that must print nothing needs an exact
    // comparison.
    if (c.printed.empty()) {
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_THAT(printed, ::testing::StartsWith(c.printed));
    }
  }
  fs::remove_all(plate);
}

}  // namespace
