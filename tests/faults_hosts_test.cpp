// The agent, as a process, against printer hosts that misbehave: one that accepts and never
// answers, one that answers a byte at a time, answers whose length is wrong and a host that
// hangs up in the middle of an upload. Every request ends within the agent's host limit (shortened
// for the test) with a message that names the printer, and leaves no archive behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/faulty_host.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

using testsupport::FaultyHost;

// Promises 1000 bytes, sends 9 and hangs up.
void ShortBody(FaultyHost&, int conn) {
  FaultyHost::Read(conn, 1 << 20, true);
  FaultyHost::Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"Name\":1");
  shutdown(conn, SHUT_RDWR);
}

// Promises 1000 bytes, sends 9 and keeps the connection open.
void ShortBodyHeld(FaultyHost& host, int conn) {
  FaultyHost::Read(conn, 1 << 20, true);
  FaultyHost::Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"Name\":1");
  host.Idle();
}

// Promises fewer bytes than the document it sends: the agent reads a cut document.
void LongBody(FaultyHost&, int conn) {
  FaultyHost::Read(conn, 1 << 20, true);
  FaultyHost::Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{\"Name\":\"Too long\"}");
  shutdown(conn, SHUT_RDWR);
}

// Hangs up after the request head, or after 256 KiB of an upload.
void HangUp(FaultyHost&, int conn) {
  if (FaultyHost::Read(conn, 1 << 20, true).starts_with("POST")) {
    FaultyHost::Read(conn, 256 << 10, false);
  }
  shutdown(conn, SHUT_RDWR);
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = testsupport::MakeTempDir("faulttmp");
    work_ = testsupport::MakeTempDir("faultwork");
    model_ = fs::path(work_) / "box.stl";
    testsupport::WriteBoxStl(model_, -5, -3, 5, 3, 1);
    // A plate directory too large for the socket buffers: 8 MiB that do not compress.
    plate_ = fs::path(work_) / "plate";
    fs::create_directories(plate_);
    std::ofstream(plate_ / "plate.json") << "{}";
    std::string noise(8 << 20, '\0');
    std::mt19937 gen(7);
    for (char& c : noise) c = char(gen());
    std::ofstream(plate_ / "1.png", std::ios::binary) << noise;
    agent_.emplace(AGENT_PATH, std::vector<std::string>{},
                   std::vector<std::string>{"TMPDIR=" + tmp_, "LUMENVAT_HOST_WAIT_MS=800"});
    ASSERT_TRUE(agent_->ready());
  }
  void TearDown() override {
    agent_.reset();
    fs::remove_all(tmp_);
    fs::remove_all(work_);
  }
  // Entries of the agent's temporary directory, but for the lists of kept outputs that each
  // running agent holds there.
  size_t TempEntries() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      n += !entry.path().filename().string().starts_with("lumenvat-kept-");
    }
    return n;
  }

  std::string tmp_, work_;
  fs::path model_, plate_;
  std::optional<testsupport::AgentProcess> agent_;
};

// Each request must end within this: the host limit is 800 ms and a request makes up to two
// host requests in a row before it gives up.
constexpr auto kWithin = std::chrono::milliseconds(2500);

TEST_F(Faults, MisbehavingHostsFailEachRequestOnTime) {
  struct Case {
    const char* what;
    FaultyHost::Serve serve;
    std::string preview;            // after "Error slice source file: printer <address>"
    std::vector<std::string> send;  // after "Error uploading file: printer <address>": one of
  };
  const Case cases[] = {
      {"never answers",
       testsupport::Silent,
       " did not answer within 800 ms",
       {" took nothing for 800 ms"}},
      {"answers a byte at a time",
       testsupport::Trickle,
       " did not send /json/db/machine.json within 800 ms",
       {" took nothing for 800 ms"}},
      // The host answers the upload's head and hangs up while the plate is still coming: the
      // agent sees the hang-up, or, when the kernel has not told it yet, a host that takes nothing.
      {"body shorter than its length, then hangs up",
       ShortBody,
       " closed the connection before its answer was complete",
       {" closed the connection", " took nothing for 800 ms"}},
      {"body shorter than its length, held open",
       ShortBodyHeld,
       " did not answer within 800 ms",
       {" took nothing for 800 ms"}},
      // The host shuts its socket down without closing it: the agent sees the hang-up as it
      // sends; or, when loopback's buffers (several MiB) already hold the whole plate, as it
      // waits for the answer; or, when its sending stalled before the kernel told it, as a host
      // that takes nothing. All three are true of this host.
      {"hangs up, in the middle of an upload",
       HangUp,
       " closed the connection before its answer was complete",
       {" closed the connection while it was being sent the request",
        " closed the connection before its answer was complete", " took nothing for 800 ms"}},
  };
  auto client = agent_->Client();
  client.set_read_timeout(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultyHost host(c.serve);
    const std::string printer = "printer " + host.address();

    auto start = Clock::now();
    auto preview = client.Post(
        "/slice/preview",
        httplib::Params{{"printer", host.address()}, {"profile", "1"}, {"stl", model_.string()}});
    EXPECT_LT(Clock::now() - start, kWithin);
    ASSERT_TRUE(preview) << httplib::to_string(preview.error());
    EXPECT_EQ(preview->status, 500);
    EXPECT_THAT(agent_->Stdout(), HasSubstr("Error slice source file: " + printer + c.preview));

    start = Clock::now();
    auto sent = client.Post("/slice/send", httplib::Params{{"path", plate_.string()},
                                                           {"printer", host.address()},
                                                           {"profile", "1"},
                                                           {"name", "box"}});
    EXPECT_LT(Clock::now() - start, kWithin);
    ASSERT_TRUE(sent) << httplib::to_string(sent.error());
    EXPECT_EQ(sent->status, 500);
    std::vector<::testing::Matcher<std::string>> said;
    for (const std::string& text : c.send)
      said.push_back(HasSubstr("Error uploading file: " + printer + text));
    EXPECT_THAT(agent_->Stdout(), ::testing::AnyOfArray(said));
    // No plate directory from the preview, no archive from the send: nobody was told of them.
    EXPECT_EQ(TempEntries(), 0u);
  }
  // A document cut short by its own length is read as what it is: not a machine.
  FaultyHost cut(LongBody);
  auto preview = client.Post(
      "/slice/preview",
      httplib::Params{{"printer", cut.address()}, {"profile", "1"}, {"stl", model_.string()}});
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 500);
  EXPECT_THAT(agent_->Stdout(), HasSubstr("Error slice source file: Machine not found"));
}

// An agent ended while it sends a plate to a host that takes nothing leaves no archive behind:
// nobody was told its path yet.
TEST_F(Faults, EndedDuringAnUploadLeavesNoArchive) {
  FaultyHost host(testsupport::Silent);
  std::thread sending([&] {
    auto client = agent_->Client();
    client.set_read_timeout(30);
    (void)client.Post("/slice/send", httplib::Params{{"path", plate_.string()},
                                                     {"printer", host.address()},
                                                     {"profile", "1"},
                                                     {"name", "box"}});
  });
  // The archive is written, then the upload stalls until the host limit (800 ms).
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (TempEntries() == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(TempEntries(), 1u) << "no archive was being written";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)agent_->Client().Get("/terminate");
  EXPECT_EQ(agent_->WaitExit(5), 0);
  sending.join();
  EXPECT_EQ(TempEntries(), 0u);
}

// Ending the agent while it packs a plate, at moments spread over the packing: the archive goes,
// and so does the working copy the ZIP writer keeps beside it while it writes.
TEST_F(Faults, EndedWhileAPlateIsPackedLeavesNothing) {
  for (int attempt = 0; attempt < 12; ++attempt) {
    SCOPED_TRACE("ended " + std::to_string(attempt * 15) + " ms after the archive appeared");
    testsupport::AgentProcess agent(AGENT_PATH, {}, {"TMPDIR=" + tmp_});
    ASSERT_TRUE(agent.ready());
    std::thread packing([&] {
      auto client = agent.Client();
      (void)client.Post("/slice/download", httplib::Params{{"path", plate_.string()}});
    });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (TempEntries() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 15));
    (void)agent.Client().Get("/terminate");
    EXPECT_EQ(agent.WaitExit(5), 0);
    packing.join();
    // A download that finished before the end is the user's to fetch: only that may stay.
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("lumenvat-kept-")) continue;
      EXPECT_TRUE(name.starts_with("prepared") && name.size() == 14 &&
                  testsupport::ZipNames(entry.path()).size() == 2)
          << name << ", " << fs::file_size(entry.path()) << " bytes";
      fs::remove(entry.path());
    }
  }
}

}  // namespace
