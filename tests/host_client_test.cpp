// The printer host client against printersim running as a process on a free loopback port, and
// against hosts that never answer or answer too slowly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/hostclient/hostclient.hpp"
#include "app/mlog/mlog.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/host.hpp"

namespace hostclient {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

using testsupport::Answer;
using testsupport::FaultyHost;
using testsupport::MakeTempDir;
using testsupport::ReadAll;
using testsupport::Silent;
using testsupport::Trickle;

// A printersim process with a data directory of its own (files written there override the
// built-in documents at the next request), and a private temporary directory for this process
// so that leftover "mask…" files can be counted.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host's data directory stays out of the directory whose files are counted.
    auto sim = testsupport::Host::Start(PRINTERSIM_PATH);
    ASSERT_TRUE(sim) << sim.error().message();
    sim_.emplace(std::move(*sim));
    data_ = sim_->data();
    address_ = sim_->address();
    tmp_ = MakeTempDir("hosttmp");
    // An unset TMPDIR and an empty one are both kept as the empty string, and TearDown unsets the
    // variable for either.
    saved_tmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    sim_.reset();
    // The limits belong to the client, not to this fixture, so they outlast a test. Without this
    // reset the 800 ms that some tests set would carry over into the next one.
    SetHostLimits({});
    if (saved_tmp_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_tmp_.c_str(), 1);
    }
    fs::remove_all(tmp_);
  }
  // The stream is a temporary that is destroyed at the end of the statement, so the file is
  // flushed and closed before Write returns and the next request reads it whole. Earlier content
  // under the same name is replaced.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(data_) / name, std::ios::binary) << text;
  }
  // Counts the direct entries of tmp_, whatever their kind. An archive that a test puts there
  // itself counts too, so the expected number is not 0 in every test.
  int TempFiles() const {
    return static_cast<int>(std::distance(fs::directory_iterator(tmp_), fs::directory_iterator()));
  }
  nlohmann::json Uploads() const { return nlohmann::json::parse(sim_->UploadsText()); }

  std::string data_, tmp_, saved_tmp_, address_;
  std::optional<testsupport::Host> sim_;
};

// Nothing is written to the data directory first, so the expected values are those of the
// simulator's built-in documents.
TEST_F(Host, ReadsTheMachineAndProfiles) {
  auto machine = getMachine(address_);
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(machine) << machine.error().message();
  EXPECT_EQ(machine->Name, "LumenVat Simulator");
  EXPECT_EQ(machine->ProjectorWidth, 3840);
  EXPECT_EQ(machine->XYRes, 35);

  auto second = getProfile(address_, 2);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ProfileID, 2);
  EXPECT_EQ(second->CureTime, 12);

  auto missing = getProfile(address_, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Profile 4 not found");

  auto all = getProfiles(address_);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3u);

  auto summaries = getProfilesArray(address_);
  ASSERT_TRUE(summaries) << summaries.error().message();
  ASSERT_EQ(summaries->size(), 3u);
  EXPECT_EQ((*summaries)[0].ProfileID, 1);
  EXPECT_EQ((*summaries)[0].Depth, 50);
  EXPECT_EQ((*summaries)[1].Depth, 25);
}

// Each row replaces both documents, and its two halves are judged separately: the machine text
// decides getMachine, the profiles text decides the two profile calls. In the third row a Depth of
// 50.5 still lets getProfile(7) succeed, while getProfilesArray refuses the whole document. In the
// last row an object stands where an array belongs, and both profile calls fail.
TEST_F(Host, DocumentsOfTheWrongShape) {
  struct Case {
    std::string machine, profiles;
    std::string machine_error;  // empty: getMachine succeeds
    bool profile_7 = false;     // getProfile(7) finds it
    bool summaries = false;     // getProfilesArray succeeds
  };
  const Case cases[] = {
      {"null", "null", "Machine not found ", false, true},
      {"[1,2]", "[]", "Machine not found ", false, true},
      {"not json", "[{\"ProfileID\":7,\"Depth\":50.5}]", "Machine not found ", true, false},
      {"{\"Name\":\"A\"}", "[{\"ProfileID\":7,\"Depth\":50}]", "", true, true},
      {"{\"Name\":5}", "{\"ProfileID\":7}", "Name", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine + " / " + c.profiles);
    Write("machine.json", c.machine);
    Write("profiles.json", c.profiles);
    auto machine = getMachine(address_);
    if (c.machine_error.empty()) {
      EXPECT_TRUE(machine) << machine.error().message();
    } else {
      ASSERT_FALSE(machine);
      // A substring is enough here: for the row with a numeric Name, the message has to mention
      // the field, whatever its other words.
      EXPECT_THAT(machine.error().message(), HasSubstr(c.machine_error));
    }
    auto seven = getProfile(address_, 7);
    EXPECT_EQ(seven.has_value(), c.profile_7);
    if (seven) {
      EXPECT_EQ(seven->ProfileID, 7);
    }
    EXPECT_EQ(getProfilesArray(address_).has_value(), c.summaries);
  }
}

TEST_F(Host, LoadsTheMaskAndRemovesItsFile) {
  auto mask = getMask(address_);
  ASSERT_TRUE(mask) << mask.error().message();
  // Four bytes for each pixel of a 3840 x 2400 screen make 36,864,000 bytes, and the next check
  // wants every one of them to be 255. The braces make the product a size_t, the type of size().
  ASSERT_EQ(mask->size(), size_t{3840} * 2400 * 4);
  EXPECT_EQ(std::count(mask->begin(), mask->end(), 255), static_cast<long>(mask->size()));
  EXPECT_EQ(TempFiles(), 0);

  // Bytes that do not decode as an image count as no mask: the call succeeds with an empty result.
  // The downloaded file has to be gone on this path as well.
  Write("mask.png", "not an image");
  auto none = getMask(address_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(TempFiles(), 0);
}

TEST_F(Host, UploadsTheArchiveAsAMultipartForm) {
  const fs::path archive = fs::path(tmp_) / "prepared123";
  std::string bytes(300000, '\0');
  // The pattern runs 0, 138, 25 and so on, and repeats after 251 bytes, having taken each value
  // from 0 to 250 once. It therefore holds zero bytes and line ends, which handling as text could
  // alter, and its period does not divide a power of two, so a lost or swapped 4096-byte block
  // would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  std::ofstream(archive, std::ios::binary) << bytes;

  auto sent = uploadFile(address_, archive, "My \"plate\"", "2");
  ASSERT_TRUE(sent) << sent.error().message();
  nlohmann::json uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The quotes in the plate's name must arrive unchanged as a form value, with no escaping left in
  // it.
  EXPECT_EQ(uploads[0]["fields"], (nlohmann::json{{"Path", "My \"plate\""}, {"ProfileID", "2"}}));
  ASSERT_EQ(uploads[0]["files"].size(), 1u);
  const nlohmann::json& file = uploads[0]["files"][0];
  EXPECT_EQ(file["field"], "ZipFile");
  // The name sent is the archive's own file name with .lumenvat added, not the plate's name from
  // the Path field.
  EXPECT_EQ(file["filename"], "prepared123.lumenvat");
  EXPECT_EQ(file["content_type"], "application/octet-stream");
  EXPECT_EQ(ReadAll(file["path"].get<std::string>()), bytes);

  // The archive does not exist: the error has to name its path, and the count of uploads staying
  // at 1 shows that the host recorded no second one.
  auto missing = uploadFile(address_, (fs::path(tmp_) / "nothing").string(), "x", "1");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("nothing"));
  EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(Host, AddressesThatWouldChangeTheRequestAreRefused) {
  // Put into a URL, these would shift its parts: "/x?" turns the real path into a query, "user@"
  // adds credentials and "#" starts a fragment. The empty address and the one with a space name no
  // usable host.
  for (const std::string address : {"127.0.0.1:1/x?", "user@127.0.0.1:1", "", "a b:1", "h:1#"}) {
    SCOPED_TRACE(address);
    auto machine = getMachine(address);
    ASSERT_FALSE(machine);
    EXPECT_THAT(machine.error().message(), HasSubstr("invalid printer address"));
    EXPECT_FALSE(getProfilesArray(address));
    EXPECT_FALSE(uploadFile(address, "/dev/null", "x", "1"));
  }
}

// What a user reads when a host fails, in this program's words and naming the printer.
TEST_F(Host, FailuresAreToldInOurOwnWords) {
  // The expected text "did not answer within 800 ms" below repeats this number, so the two have to
  // change together.
  SetHostLimits({std::chrono::milliseconds(800), std::chrono::milliseconds(800),
                 std::chrono::milliseconds(800)});
  struct Case {
    std::string what, reply, message;  // message after "printer <address>"
  };
  // The first reply announces 1000 bytes and delivers the 7 of {"Name", so the client can tell
  // that the body was cut off. The second row's empty reply selects Silent, which has to run into
  // the time limit.
  const Case cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"Name\"",
       " closed the connection before its answer was complete"},
      {"silent", "", " did not answer within 800 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyHost host(c.reply.empty() ? FaultyHost::Serve(Silent) : Answer(c.reply));
    const std::string address = host.address();
    auto machine = getMachine(address);
    ASSERT_FALSE(machine);
    EXPECT_EQ(machine.error().message(), "printer " + address + c.message);
  }
  // A document that is not JSON, and a member of the wrong kind.
  FaultyHost html(Answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>"));
  // The announced length of 6 matches <html> exactly, so the answer is complete and the failure
  // can come only from parsing it. The message names the document's path as well as the printer.
  auto profiles = getProfilesArray(html.address());
  ASSERT_FALSE(profiles);
  EXPECT_EQ(
      profiles.error().message(),
      "printer " + html.address() + " answered /json/db/profiles.json with text that is not JSON");
  Write("profiles.json", R"([{"ProfileID":"one"}])");
  auto wrong = getProfile(address_, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            R"(field "ProfileID" holds a text where a whole number is expected)");
}

TEST_F(Host, DeadOrStallingHostsFailWithinTheLimits) {
  SetHostLimits({std::chrono::milliseconds(800), std::chrono::milliseconds(800),
                 std::chrono::milliseconds(800)});
  // The archive lies in tmp_, which is why the mask check below expects one file and not none.
  const fs::path archive = fs::path(tmp_) / "prepared1";
  std::ofstream(archive) << "zip";
  struct Case {
    std::string what;
    bool trickle;
  };
  // A trickling host is the harder case: a timeout that starts afresh with every byte received
  // might never expire, so the exchange as a whole has to be bounded.
  for (const Case& c : {Case{"silent", false}, Case{"trickling", true}}) {
    SCOPED_TRACE(c.what);
    {
      FaultyHost host(c.trickle ? Trickle : Silent);
      auto start = Clock::now();
      EXPECT_FALSE(getMachine(host.address()));
      // Even if the three limits of 800 ms ran one after the other they would add up to 2.4 s,
      // which stays below this bound.
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
    {
      FaultyHost host(c.trickle ? Trickle : Silent);
      auto start = Clock::now();
      EXPECT_FALSE(getMask(host.address()));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
      EXPECT_EQ(TempFiles(), 1);  // the archive only; no mask file left behind
    }
    {
      FaultyHost host(c.trickle ? Trickle : Silent);
      auto start = Clock::now();
      EXPECT_FALSE(getProfilesArray(host.address()));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
    if (!c.trickle) {
      // The small plate fits the socket buffers: it went out whole and no answer came.
      FaultyHost host(Silent);
      auto start = Clock::now();
      auto sent = uploadFile(host.address(), archive, "x", "1");
      ASSERT_FALSE(sent);
      EXPECT_THAT(sent.error().message(),
                  HasSubstr("printer " + host.address() +
                            " was sent the whole plate but did not answer; it may have the plate"));
      // The warning must also reach the program's log, not just the caller.
      EXPECT_THAT(mlog::Log.Display(), HasSubstr("was sent the whole plate"));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
  }
}

// A host that takes nothing: a plate larger than the socket buffers never goes out whole, and
// the error does not claim it did.
TEST_F(Host, UploadToAHostThatReadsNothingStalls) {
  SetHostLimits({std::chrono::milliseconds(800), std::chrono::milliseconds(800),
                 std::chrono::milliseconds(800)});
  const fs::path archive = fs::path(tmp_) / "prepared2";
  // 64 << 20 is 67,108,864 bytes. The clock starts after this write, so the time to create the
  // file is not held against the upload.
  std::ofstream(archive, std::ios::binary) << std::string(64 << 20, 'z');
  FaultyHost host(Silent);
  auto start = Clock::now();
  auto sent = uploadFile(host.address(), archive, "x", "1");
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), Not(HasSubstr("whole plate")));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(Host, ListsThePrintersOfNetworkJSON) {
  Write("profiles.json", R"([{"Title":"Fine","ProfileID":5,"Depth":25}])");
  const std::string dead = "127.0.0.1:1";
  const fs::path network = fs::path(tmp_) / "network.json";
  // The elements are plain strings, not key and value pairs, so the library builds a JSON array
  // from the list.
  std::ofstream(network) << nlohmann::json({address_, dead, "127.0.0.1:1:extra"}).dump();

  auto printers = printerList(network);
  ASSERT_TRUE(printers) << printers.error().message();
  auto text = jsonio::Encode(Printers{*printers});
  ASSERT_TRUE(text);
  const std::string port = std::to_string(sim_->port());
  EXPECT_EQ(*text, R"({"printers_array":[{"name":"LumenVat Simulator","ip":"127.0.0.1","port":")" +
                       port +
                       R"(","profiles_array":[{"Title":"Fine","ProfileID":5,"Depth":25}]},)"
                       R"({"name":"","ip":"127.0.0.1","port":"1","profiles_array":null},)"
                       R"({"name":"","ip":"127.0.0.1","port":"1","profiles_array":null}]})");

  // A fractional Depth leaves the host without profiles in the listing.
  Write("profiles.json", R"([{"Title":"Odd","ProfileID":5,"Depth":50.5}])");
  std::ofstream(network) << nlohmann::json({address_}).dump();
  printers = printerList(network);
  ASSERT_TRUE(printers);
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ((*printers)[0].Name, "LumenVat Simulator");
  EXPECT_TRUE((*printers)[0].ProfilesArray.empty());

  // The host is still found although its profiles cannot be listed, and it is reported by the
  // address given in the file.
  auto found = findPrinters(network);
  EXPECT_TRUE(found.outcome);
  EXPECT_EQ(found.list, std::vector<std::string>{address_});
}

}  // namespace
}  // namespace hostclient
