// printersim as a process on a free loopback port, announcements off: its documents, its mask
// and the uploads it stores.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/defaults/defaults.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/printersim_launch.hpp"

namespace printersim {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own as the simulator's data directory. SetUp does
// not start the simulator, so a test can first put files into data_, or start a second simulator
// on the same directory later.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "printersimXXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, which is why it gets the string's
    // own mutable buffer and why data_ is taken from pattern afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    data_ = pattern;
  }
  void TearDown() override { fs::remove_all(data_); }

  // Passes no --port, so tests must ask the returned process for its port. The two --no options
  // keep a test run from announcing a printer on the network.
  Process Start() {
    auto process = Process::Start(PRINTERSIM_PATH, {"--bind", "127.0.0.1", "--no-mdns", "--no-ssdp",
                                                    "--data", data_.string()});
    if (!process) ADD_FAILURE() << process.error().message();
    return std::move(*process);
  }

  // Needs a started simulator, since the port comes from the process. Reads may take 30 seconds,
  // which leaves room for a slow machine.
  static httplib::Client Client(const Process& sim) {
    httplib::Client client("127.0.0.1", sim.port());
    client.set_read_timeout(30, 0);
    return client;
  }

  fs::path data_;
};

// Returns the keys in document order. This relies on ordered_json, because plain nlohmann::json
// sorts keys by name and the position checks below would then say nothing about the text served.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(Sim, ServesTheHostDocumentsInTheHostsForm) {
  Process sim = Start();
  httplib::Client client = Client(sim);
  auto machine = client.Get("/json/db/machine.json");
  ASSERT_TRUE(machine);
  ASSERT_EQ(machine->status, 200);
  // The data directory holds no machine.json here, so the answer must be the built-in text byte
  // for byte, key order and spacing included.
  EXPECT_EQ(machine->body, defaults::kMachineJSON);
  auto m = nlohmann::ordered_json::parse(machine->body);
  std::vector<std::string> keys = Keys(m);
  // Has to be an ASSERT: the slice of the first six keys and keys.back() below are undefined on a
  // shorter list.
  ASSERT_EQ(keys.size(), 106u);
  const std::vector<std::string> first = {"Name",      "Lang", "Email",
                                          "PrinterID", "Port", "PrinterType"};
  EXPECT_EQ(std::vector(keys.begin(), keys.begin() + 6), first);
  EXPECT_EQ(keys.back(), "USBDisplayAddress");
  EXPECT_EQ(m["ProjectorWidth"], 3840);
  EXPECT_EQ(m["ProjectorHeight"], 2400);
  EXPECT_EQ(m["XYRes"], 35);
  EXPECT_EQ(m["YRes"], 0);
  EXPECT_EQ(m["PreviewGenerate"], 0);
  EXPECT_TRUE(m["CustomValues"].is_object());

  auto profiles = client.Get("/json/db/profiles.json");
  ASSERT_TRUE(profiles);
  auto list = nlohmann::ordered_json::parse(profiles->body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> profile_keys = Keys(list[i]);
    // Stops the test before profile_keys[15] could read past the end of a short profile.
    ASSERT_EQ(profile_keys.size(), 70u);
    EXPECT_EQ(profile_keys.front(), "ResinID");
    EXPECT_EQ(profile_keys[15], "Depth");
    EXPECT_EQ(profile_keys.back(), "Updated");
    // IDs count from 1 in list order, so the profile at index 0 has ProfileID 1 and the one at
    // index 2 has 3.
    EXPECT_EQ(list[i]["ProfileID"], i + 1);
    EXPECT_TRUE(list[i]["Depth"].is_number_integer());  // the agent's summaries need whole depths
    EXPECT_EQ(list[i]["IgnoreMask"], 0);
  }
  EXPECT_EQ(list[0]["CureTime"], 8);
  EXPECT_EQ(list[1]["CureTime"], 12);
  EXPECT_EQ(list[2]["AdaptSlicing"], 1);
}

TEST_F(Sim, ServesAWhiteMaskOfTheScreensSize) {
  Process sim = Start();
  auto mask = Client(sim).Get("/static/plates/mask.png");
  ASSERT_TRUE(mask);
  ASSERT_EQ(mask->status, 200);
  auto image = testsupport::DecodePng(mask->body);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3840u);
  EXPECT_EQ(image->height, 2400u);
  // Requires all bytes of the decoded image to be 255, so one grey or transparent pixel fails the
  // test. std::count returns a signed number, hence the cast of the unsigned size.
  EXPECT_EQ(std::count(image->rgba.begin(), image->rgba.end(), 255), long(image->rgba.size()));
}

TEST_F(Sim, DataDirectoryReplacesTheDefaults) {
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the simulator is asked for it.
  std::ofstream(data_ / "machine.json") << R"({"Name":"Bench","ProjectorWidth":2560})";
  std::ofstream(data_ / "profiles.json") << R"([{"ProfileID":7,"Depth":50.5}])";
  // Text that is no image shows that an override is passed on as it is, without being decoded or
  // checked.
  std::ofstream(data_ / "mask.png") << "not a png";
  Process sim = Start();
  httplib::Client client = Client(sim);
  EXPECT_EQ(client.Get("/json/db/machine.json")->body, R"({"Name":"Bench","ProjectorWidth":2560})");
  EXPECT_EQ(client.Get("/json/db/profiles.json")->body, R"([{"ProfileID":7,"Depth":50.5}])");
  EXPECT_EQ(client.Get("/static/plates/mask.png")->body, "not a png");
  // The device description takes its friendly name from the same machine.json, so the override has
  // to show up here too.
  auto device = client.Get("/device.xml");
  ASSERT_TRUE(device);
  EXPECT_NE(device->body.find("<friendlyName>Bench</friendlyName>"), std::string::npos);
}

TEST_F(Sim, StoresEachUploadWithItsFields) {
  // The length is given because the text contains NUL bytes and would otherwise end after four
  // characters. It counts 31 written characters plus the literal's own terminator, 32 in all. The
  // CR LF and dashes inside imitate the start of a multipart boundary, which the parser must not
  // mistake for a real one.
  const std::string archive("PK\x03\x04\0\0binary\r\n--not-a-boundary\0", 32);
  {
    // The inner scope drops this simulator before the second one opens the same data directory.
    Process sim = Start();
    httplib::Client client = Client(sim);
    // The third value of an item is its file name. The two items without one arrive as text
    // fields, the last as a file part.
    httplib::MultipartFormDataItems form = {
        {"Path", "my plate", "", ""},
        {"ProfileID", "2", "", ""},
        {"ZipFile", archive, "prepared123.lumenvat", "application/octet-stream"},
    };
    auto posted = client.Post("/plate/add", form);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);

    auto listing = client.Get("/uploads");
    ASSERT_TRUE(listing);
    auto list = nlohmann::json::parse(listing->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], 1);
    // Form values stay strings, so the profile is "2" and not the number 2.
    EXPECT_EQ(list[0]["fields"], (nlohmann::json{{"Path", "my plate"}, {"ProfileID", "2"}}));
    ASSERT_EQ(list[0]["files"].size(), 1u);
    const auto& file = list[0]["files"][0];
    EXPECT_EQ(file["field"], "ZipFile");
    EXPECT_EQ(file["filename"], "prepared123.lumenvat");
    EXPECT_EQ(file["content_type"], "application/octet-stream");
    EXPECT_EQ(file["size"], archive.size());
    // Checks the bytes on disk through the listed path first, then the same bytes through the HTTP
    // route.
    std::ifstream stored(file["path"].get<std::string>(), std::ios::binary);
    std::stringstream bytes;
    bytes << stored.rdbuf();
    EXPECT_EQ(bytes.str(), archive);
    EXPECT_EQ(client.Get("/uploads/1/files/1")->body, archive);
    // File numbers start at 1 and count file parts alone, so the two text fields do not make a
    // second file.
    EXPECT_EQ(client.Get("/uploads/1/files/2")->status, 404);
  }
  // A restarted simulator keeps the uploads and numbers on.
  Process sim = Start();
  httplib::Client client = Client(sim);
  auto posted = client.Post("/plate/add",
                            httplib::MultipartFormDataItems{{"ZipFile", "x", "b.lumenvat", ""}});
  ASSERT_TRUE(posted);
  auto list = nlohmann::json::parse(client.Get("/uploads")->body);
  ASSERT_EQ(list.size(), 2u);
  // The restarted store finds the directory named 1 and goes on with 2. The listing is sorted by
  // id, which puts the new upload at index 1.
  EXPECT_EQ(list[1]["id"], 2);
  // An upload without text parts lists an empty object, not null.
  EXPECT_EQ(list[1]["fields"], nlohmann::json::object());
}

TEST_F(Sim, SenderFileNamesNeverBecomePaths) {
  Process sim = Start();
  httplib::Client client = Client(sim);
  auto posted = client.Post("/plate/add", httplib::MultipartFormDataItems{
                                              {"ZipFile", "evil", "../../escape.lumenvat", ""}});
  ASSERT_TRUE(posted);
  auto list = nlohmann::json::parse(client.Get("/uploads")->body);
  ASSERT_EQ(list.size(), 1u);
  // The sender's name is reported back unchanged, although the stored file has another name.
  EXPECT_EQ(list[0]["files"][0]["filename"], "../../escape.lumenvat");
  fs::path stored = list[0]["files"][0]["path"].get<std::string>();
  EXPECT_EQ(stored.parent_path(), fs::canonical(data_) / "uploads" / "1");
  // Two levels up from uploads/1 is the data directory itself, where the sent name would lead if
  // it were used as a path. The next check looks one level higher.
  EXPECT_FALSE(fs::exists(data_ / "escape.lumenvat"));
  EXPECT_FALSE(fs::exists(data_.parent_path() / "escape.lumenvat"));
}

TEST_F(Sim, BadUploadsStoreNothing) {
  Process sim = Start();
  httplib::Client client = Client(sim);
  // A body that is not multipart is refused before the store creates a directory for it.
  auto plain = client.Post("/plate/add", "Path=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);

  // A sender that dies halfway through its body.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Uses a raw socket because the HTTP client would send a complete body. Port and address must be
  // in network byte order.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(sim.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Promises 100000 bytes but sends far fewer. The part's header is complete, so the server can
  // open a file and receive some data before the connection ends.
  std::string head =
      "POST /plate/add HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=BB\r\n"
      "Content-Length: 100000\r\n\r\n"
      "--BB\r\nContent-Disposition: form-data; name=\"ZipFile\"; "
      "filename=\"a.lumenvat\"\r\n\r\npartial bytes";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // This pause lets the server take in the partial data before the close; the one after the close
  // gives it time to notice and clean up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(client.Get("/uploads")->body, "[]\n");
  size_t entries = 0;
  // Looks at the directory itself because /uploads skips names that are not numbers, so a leftover
  // working directory would not show up there.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data_ / "uploads")) ++entries;
  EXPECT_EQ(entries, 0u);
}

TEST_F(Sim, StartFailuresInPlainWords) {
  auto missing = Process::Start((data_ / "no-such-program").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot start " + (data_ / "no-such-program").string() + ": it does not exist");

  // A data directory that cannot be made: a file stands where it should be.
  std::ofstream(data_ / "file") << "x";
  // The command runs in a shell, and 2>&1 sends its error output into the pipe that popen reads.
  const std::string command = std::string(PRINTERSIM_PATH) +
                              " --port 0 --no-mdns --no-ssdp --data " + (data_ / "file").string() +
                              " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) said.append(buf, n);
  // pclose returns a wait status rather than the exit code, so it has to be unpacked with
  // WIFEXITED and WEXITSTATUS.
  const int rc = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  // Compares the whole output, so any extra line fails. The path ends in uploads because that is
  // the directory the store tries to create.
  EXPECT_EQ(said, "printersim: cannot create " + (data_ / "file" / "uploads").string() +
                      ": a part of the path is not a directory\n");
}

}  // namespace
}  // namespace printersim
