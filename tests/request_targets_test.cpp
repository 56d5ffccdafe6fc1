// Requests name files on the agent's machine, which it reads and writes with its own rights. A
// failed request leaves whatever stands at the paths it names exactly as it was; an export
// replaces a file in one step; and only programs of the agent's own user (or of users the
// setting names) may drive it. The agent and printersim run as processes on loopback ports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/artifacts.hpp"
#include "tests/support/host_and_agent.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What stands at a path, in enough detail to see any change: its type and, for a file, a link
// or a directory, what it holds or points to.
std::string Describe(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  switch (st.type()) {
    case fs::file_type::not_found:
      return "nothing";
    case fs::file_type::regular:
      return "file " + std::to_string(int(st.permissions())) + " " + testsupport::ReadAll(path);
    case fs::file_type::symlink:
      return "link to " + fs::read_symlink(path).string() + ": " + Describe(fs::read_symlink(path));
    case fs::file_type::fifo:
      return "pipe";
    case fs::file_type::directory: {
      std::string text = "directory";
      for (const auto& entry : fs::directory_iterator(path)) {
        text += " [" + entry.path().filename().string() + ": " + Describe(entry.path()) + "]";
      }
      return text;
    }
    default:
      return "other";
  }
}

class RequestTargets : public testsupport::HostAndAgent {
 protected:
  void SetUp() override {
    HostAndAgent::SetUp();
    if (HasFatalFailure()) return;
    user_ = testsupport::MakeTempDir("userfiles");
    model_ = fs::path(tmp_) / "box.stl";
    testsupport::WriteBoxStl(model_, -5, -3, 5, 3, 1);  // 10 x 6 x 1 mm: 20 layers of 50 µm
  }
  void TearDown() override {
    fs::remove_all(user_);
    HostAndAgent::TearDown();
  }

  httplib::Result Post(const std::string& path, const httplib::Params& form) {
    auto client = agent_->Client();
    client.set_read_timeout(60, 0);  // a request that hangs on a pipe fails the test, not CI
    return client.Post(path, form);
  }

  fs::path user_, model_;
};

TEST_F(RequestTargets, FailedRequestsLeaveWhatTheyNameAsItWas) {
  // What a user may have at a path that a request names.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds = {
      {"file", [](const fs::path& p) { WriteText(p, "precious"); }},
      {"read-only file",
       [](const fs::path& p) {
         WriteText(p, "precious");
         fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
       }},
      {"symbolic link",
       [](const fs::path& p) {
         WriteText(p.string() + "-pointee", "precious");
         fs::create_symlink(p.string() + "-pointee", p);
       }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         WriteText(p / "inside", "precious");
       }},
  };
  const std::string missing = (fs::path(user_) / "no-such-model.stl").string();
  const std::string printer = printer_;
  // Each route with the path in the form value that names a file to write, pack or read.
  const std::vector<std::pair<std::string, std::function<httplib::Params(const std::string&)>>>
      routes = {
          {"/slice/save/nslice",
           [&](const std::string& t) {
             return httplib::Params{{"file", missing}, {"export", t}, {"thickness", "50"}};
           }},
          {"/slice/save/nslice",
           [&](const std::string& t) {
             return httplib::Params{
                 {"file", t}, {"export", (user_ / "out.nslice").string()}, {"thickness", "50"}};
           }},
          {"/slice/download",
           [](const std::string& t) {
             return httplib::Params{{"path", t}};
           }},
          {"/slice/convert/ctb",
           [](const std::string& t) {
             return httplib::Params{{"path", t}};
           }},
          {"/slice/send",
           [&](const std::string& t) {
             return httplib::Params{
                 {"path", t}, {"printer", printer}, {"profile", "1"}, {"name", "x"}};
           }},
          {"/slice/vector",
           [](const std::string& t) {
             return httplib::Params{
                 {"stl", t}, {"minZ", "0"}, {"maxZ", "1"}, {"layer_height", "0.1"}, {"name", "x"}};
           }},
          {"/slice/preview",
           [&](const std::string& t) {
             return httplib::Params{{"printer", printer}, {"profile", "1"}, {"stl", t}};
           }},
          {"/slice",
           [&](const std::string& t) {
             return httplib::Params{
                 {"printer", printer}, {"profile", "1"}, {"stl", t}, {"name", "x"}};
           }},
      };
  std::vector<std::pair<fs::path, std::string>> made;
  int n = 0;
  for (const auto& [route, form] : routes) {
    for (const auto& [kind, make] : kinds) {
      SCOPED_TRACE(route + " naming a " + kind);
      const fs::path target = user_ / ("target" + std::to_string(++n));
      make(target);
      const std::string before = Describe(target);
      auto res = Post(route, form(target.string()));
      ASSERT_TRUE(res) << "no answer";
      EXPECT_EQ(Describe(target), before) << res->body;
      made.emplace_back(target, before);
    }
  }
  // Jobs that went on in the background (previews of what is not a model) have ended by now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto progress = agent_->Client().Get("/slice");
    if (progress && progress->body.find("\"running\":\"0\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& [target, before] : made) EXPECT_EQ(Describe(target), before) << target;
  // Nothing was added beside the user's files either.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(user_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("target")) << name;
    ++entries;
  }
  EXPECT_EQ(entries, made.size() + routes.size());  // and each symbolic link's pointee
}

TEST_F(RequestTargets, AnExportReplacesAFileInOneStepAndRefusesWhatIsNotOne) {
  const fs::path target = user_ / "box.nslice";
  WriteText(target, "an older export");
  auto res = Post("/slice/save/nslice",
                  {{"file", model_.string()}, {"export", target.string()}, {"thickness", "50"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body << agent_->Stdout();
  EXPECT_THAT(testsupport::ZipNames(target), ::testing::Contains("options.json"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(user_)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"box.nslice"});

  // A missing directory and a directory are told, and nothing is made.
  for (const fs::path& bad : {user_ / "missing" / "a.nslice", user_ / "adir"}) {
    SCOPED_TRACE(bad);
    if (bad.filename() == "adir") fs::create_directory(bad);
    auto refused = Post("/slice/save/nslice",
                        {{"file", model_.string()}, {"export", bad.string()}, {"thickness", "50"}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);
    EXPECT_THAT(agent_->Stdout(), HasSubstr(bad.string()));
  }
  EXPECT_TRUE(fs::is_empty(user_ / "adir"));
}

// Sends GET /slice to the agent at `port` from a child process running as `uid`; the HTTP
// status the agent answered (-1 when the child could not ask).
int StatusAs(uid_t uid, int port) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
    const char ask[] = "GET /slice HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, ask, sizeof ask - 1) != ssize_t(sizeof ask - 1)) ::_exit(1);
    char reply[32] = {};
    for (ssize_t got = 0, n; got < 12; got += n) {  // "HTTP/1.1 403"
      n = ::read(fd, reply + got, size_t(12 - got));
      if (n <= 0) ::_exit(1);
    }
    ::_exit(std::string(reply + 9, 3) == "200" ? 20 : std::string(reply + 9, 3) == "403" ? 43 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 20 ? 200 : WEXITSTATUS(status) == 43 ? 403 : -1;
}

TEST_F(RequestTargets, OnlyTheAgentsOwnUserAndThoseNamedMayDriveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs the superuser";
  const uid_t nobody = 65534;
  EXPECT_EQ(StatusAs(::geteuid(), agent_->port()), 200);
  EXPECT_EQ(StatusAs(nobody, agent_->port()), 403);
  // The reply says why in words; the agent started as root warns that requests act as root.
  httplib::Client own = agent_->Client();
  EXPECT_EQ(own.Get("/slice")->status, 200);
  EXPECT_THAT(agent_->Stderr(), HasSubstr("Running as root"));

  testsupport::AgentProcess opened(AGENT_PATH, {},
                                   {"TMPDIR=" + tmp_, "LUMENVAT_ALLOWED_USERS=nobody"});
  ASSERT_TRUE(opened.ready());
  EXPECT_EQ(StatusAs(nobody, opened.port()), 200);
  EXPECT_EQ(StatusAs(65533, opened.port()), 403);
}

}  // namespace
