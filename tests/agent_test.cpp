// The agent as a process: its routes, reply conventions, access checks and start-up failures.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/agent_process.hpp"

namespace {

using ::testing::HasSubstr;
using testsupport::AgentProcess;

const std::string kAgent = AGENT_PATH;

// A TCP connection to the port on 127.0.0.1, or -1.
int ConnectLoopback(int port) {
  // If socket() fails, connect() on -1 fails too and the function still returns -1.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One agent serves the whole table, so the rows must not change its state: the progress row
// expects the zeros of an agent that has not sliced yet.
TEST(Agent, RouteTableAndReplyConventions) {
  AgentProcess agent(kAgent, {});
  ASSERT_TRUE(agent.ready());
  auto client = agent.Client();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The numbers are JSON strings, and the comparison is byte for byte, so key order and spacing
  // count too.
  const std::string progress = R"({"layerCount":"0","layerID":"0","percentage":"0","running":"0"})";
  // A known path with the wrong method gives 405, an unknown one 404, and a trailing slash makes a
  // different path. "?pretty" indents error bodies as well, and each JSON body ends in a newline.
  const Case cases[] = {
      {"GET", "/slice", 200, progress + "\n"},
      {"GET", "/slice?pretty", 200,
       "{\n  \"layerCount\": \"0\",\n  \"layerID\": \"0\",\n  \"percentage\": \"0\",\n"
       "  \"running\": \"0\"\n}\n"},
      {"GET", "/log", 200, ""},
      {"POST", "/log", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"POST", "/terminate", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/slice/preview", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/slice/convert/ctb?pretty", 405, "{\n  \"message\": \"Method Not Allowed\"\n}\n"},
      {"GET", "/nowhere", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/slice/", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/printer-profiles/", 404, "{\"message\":\"Not Found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Whatever is not "GET" is sent as POST, so a row with another method needs a change here.
    auto res = c.method == "GET" ? client.Get(c.path) : client.Post(c.path, "", "text/plain");
    // Has to be an ASSERT: without a response the lines below would dereference an empty result.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    if (c.method == "GET" && c.path == "/log" && ::geteuid() == 0) {
      // An agent started as root says so first, and nothing else.
      EXPECT_THAT(res->body, ::testing::HasSubstr("Running as root"));
      // The warning is a single line without a closing newline.
      EXPECT_EQ(res->body.find('\n'), std::string::npos) << res->body;
    } else {
      // The empty log expected in the table is therefore checked only when the tests do not run as
      // root.
      EXPECT_EQ(res->body, c.body);
    }
    if (c.path != "/log") {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    } else if (c.method == "GET") {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
    }
    // The header has to be absent as well as present: /slice/preview starts with the prefix but
    // answers 405, so it must not carry it.
    EXPECT_EQ(res->has_header("Access-Control-Allow-Origin"),
              c.path.starts_with("/slice") && c.status == 200);
  }
  // The loop checks only that the header exists; this checks its value.
  auto progress_reply = client.Get("/slice");
  ASSERT_TRUE(progress_reply);
  EXPECT_EQ(progress_reply->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST(Agent, TerminateEndsTheProcessWithoutReply) {
  AgentProcess agent(kAgent, {});
  ASSERT_TRUE(agent.ready());
  auto client = agent.Client();
  auto res = client.Get("/terminate");
  // The connection ends without a response, which the client reports as an empty result.
  EXPECT_FALSE(res);
  // Waiting for the exit first means that stderr is read after the process has written its last
  // line.
  EXPECT_EQ(agent.WaitExit(10), 0);
  EXPECT_THAT(
      agent.Stderr(),
      HasSubstr(R"({"Layer":"0","module":"Printer","level":"Warning","msg":"Terminating"})"));
}

TEST(Agent, UnusablePortReportsAndExitsZero) {
  AgentProcess first(kAgent, {});
  ASSERT_TRUE(first.ready());
  // One port is taken, one is not a number and one is above 65535. `first` has to stay alive
  // through the loop to keep its port taken.
  const std::vector<std::string> ports = {std::to_string(first.port()), "not-a-port", "70000"};
  for (const std::string& port : ports) {
    SCOPED_TRACE(port);
    // This process never gets to serve, so waiting for readiness would be pointless.
    AgentProcess second(kAgent, {port}, {}, /*wait_ready=*/false);
    // The exit status is 0 even though start-up failed, so the line on stdout is what tells the
    // two apart.
    EXPECT_EQ(second.WaitExit(10), 0);
    EXPECT_THAT(second.Stdout(), ::testing::StartsWith("Server -2 Could not setup server. "));
  }
}

TEST(Agent, RefusesForeignOriginsAndHosts) {
  AgentProcess agent(kAgent, {});
  ASSERT_TRUE(agent.ready());
  struct Case {
    std::string header, value;
    int status;
  };
  // Browsers send the origin "null" for pages without a usable origin, and it is refused like a
  // foreign one. Local names pass with another port, or with none.
  const Case cases[] = {
      {"Origin", "http://evil.example", 403},   {"Origin", "null", 403},
      {"Origin", "http://localhost:5173", 200}, {"Host", "evil.example:18383", 403},
      {"Host", "localhost:18383", 200},         {"Host", "127.0.0.1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    auto client = agent.Client();
    auto res = client.Get("/slice", {{c.header, c.value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, "{\"message\":\"Forbidden\"}\n");
    }
  }
  // Refused before any handler runs: a refused terminate leaves the agent serving.
  auto client = agent.Client();
  auto refused = client.Get("/terminate", {{"Origin", "http://evil.example"}});
  // Getting a reply at all already shows the refusal, since an accepted terminate sends none.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_TRUE(client.Get("/slice"));
}

TEST(Agent, ListenOptInAcceptsOtherHostNames) {
  AgentProcess agent(kAgent, {}, {"LUMENVAT_LISTEN_ADDRESS=0.0.0.0"});
  ASSERT_TRUE(agent.ready());
  auto client = agent.Client();
  // The previous test has a foreign Host refused with 403; with this listen address such a name is
  // accepted.
  auto named = client.Get("/slice", {{"Host", "printer-room-pc:18383"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  // Listening on other addresses relaxes the Host check only; a foreign Origin is still refused.
  auto cross_site = client.Get("/slice", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(cross_site);
  EXPECT_EQ(cross_site->status, 403);
}

// Long requests each hold a connection; progress polls must still be answered.
TEST(Agent, ProgressAnswersWhileManyRequestsAreInFlight) {
  AgentProcess agent(kAgent, {});
  ASSERT_TRUE(agent.ready());
  std::vector<int> slow;
  for (int i = 0; i < 24; ++i) {
    const int fd = ConnectLoopback(agent.port());
    ASSERT_GE(fd, 0);
    // A request whose body never finishes arriving keeps its task busy.
    const std::string head =
        "POST /slice/vector HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\nx";
    // One byte of the announced 100000 is sent, so the agent goes on waiting for the rest.
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  auto client = agent.Client();
  // If the waiting requests used up the agent's capacity, a poll would fail after 5 s rather than
  // hang the test.
  client.set_read_timeout(5);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/slice");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Closed only after the polls, so that all 24 requests are still open while progress is asked
  // for.
  for (int fd : slow) close(fd);
}

// What `curl -X POST URL` sends: no body and no Content-Length. It is answered at once.
TEST(Agent, RequestsWithoutBodyOrLengthAreAnsweredAtOnce) {
  AgentProcess agent(kAgent, {});
  ASSERT_TRUE(agent.ready());
  struct Case {
    std::string method, path, status_line;
  };
  // The space after each code makes the prefix match that exact status. The last row is a valid
  // route that fails without its input, and this too must come back at once.
  const Case cases[] = {
      {"POST", "/log", "HTTP/1.1 405 "},
      {"PUT", "/slice", "HTTP/1.1 405 "},
      {"POST", "/nowhere", "HTTP/1.1 404 "},
      {"POST", "/slice/convert/bmp", "HTTP/1.1 500 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A raw socket is needed because the HTTP client would add a Content-Length of 0 to a POST
    // without a body.
    const int fd = ConnectLoopback(agent.port());
    ASSERT_GE(fd, 0);
    timeval limit{5, 0};  // the server's own read limit is 600 s
    // With no answer in time read() returns -1, which fails the check on `n` below.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    char buf[256] = {};
    // The status line comes first, so one read is enough and the rest of the answer is ignored; 0
    // would mean the connection closed unanswered.
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    // Closed before the checks, so a failing ASSERT does not leave it open.
    close(fd);
    ASSERT_GT(n, 0) << "no answer within 5 s";
    EXPECT_THAT(std::string(buf, static_cast<size_t>(n)), ::testing::StartsWith(c.status_line));
  }
}

}  // namespace
