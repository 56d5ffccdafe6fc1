/*
 * Runs a scripted HTTP server inside the test process and turns what Netlib does into data a test
 * can compare. Requests arrive on server threads and are logged and matched to a reply under one
 * mutex, which the test thread also takes to script replies or copy the log. The agent's port
 * reaches Netlib through the environment, so it has to be set before a Netlib is constructed;
 * Fixture keeps that order and tears down in reverse. The process helpers read /proc and so need
 * Linux.
 */
#include "netlib/testing.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QtTest>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "netlib/netlib.hpp"
#include "tests/support/agent_process.hpp"

namespace netlib_testing {

struct FakeAgent::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards `received` and `answers`, which the server's threads and the test thread both touch.
  mutable std::mutex lock;
  std::vector<Received> received;
  // The defaults are the answer for a route the test did not script.
  struct Reply {
    int status = 404;
    std::string body = "{\"message\":\"Not Found\"}\n";
    int delay_ms = 0;
  };
  // Keyed by method, space and path without the query: a GET of /slice?pretty looks up "GET
  // /slice".
  std::map<std::string, Reply> answers;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // A copy, so that the lock is free during the delay: a slow answer holds up neither other
    // requests nor the test's calls to Answer() and Requests().
    Reply reply;
    {
      std::lock_guard<std::mutex> hold(lock);
      // Logged before the delay, so a test can see a request whose answer is still pending.
      received.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
      if (auto it = answers.find(req.method + " " + req.path); it != answers.end()) {
        reply = it->second;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
    res.status = reply.status;
    res.set_content(reply.body, "application/json; charset=UTF-8");
  }
};

FakeAgent::FakeAgent() : impl_(std::make_unique<Impl>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  // Only these registrations lead to Handle; a PUT or DELETE is not recorded.
  impl_->server.Get(".*", handle);
  impl_->server.Post(".*", handle);
  // The kernel picks the port, and binding here rather than on the thread makes port() valid once
  // the constructor returns.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  // The socket listens from here on; connections wait in its backlog until the thread serves.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

FakeAgent::~FakeAgent() {
  // The thread sits in listen_after_bind() until the server is stopped, so join() has to come
  // second, and both before Impl is destroyed.
  impl_->server.stop();
  impl_->thread.join();
}

void FakeAgent::Answer(const std::string& method, const std::string& path, int status,
                       const std::string& body, int delay_ms) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Replaces an earlier answer for the same route; a request already past its lookup keeps the old
  // one.
  impl_->answers[method + " " + path] = {status, body, delay_ms};
}

std::vector<Received> FakeAgent::Requests() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->received;
}

void UseAgentPort(int port) { qputenv("SLICERLINK_AGENT_PORT", QByteArray::number(port)); }

int FreePort() {
  // A port the kernel gave back may come again, to this program or to another test program
  // running beside it: each port is claimed once by binding an abstract socket named after it,
  // which the kernel releases when the program ends.
  static std::set<int> given;
  for (;;) {
    const int port = testsupport::FreePort();
    if (given.contains(port)) continue;
    // On success the descriptor is left open on purpose, since closing it would give up the claim.
    // SOCK_CLOEXEC keeps programs started by the test from inheriting it and prolonging the claim.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string claim = "netlib-test-port-" + std::to_string(port);
    // Byte 0 of sun_path stays zero, which makes the name abstract: no file appears and none has
    // to be removed.
    std::memcpy(name.sun_path + 1, claim.data(), claim.size());
    // The length is part of an abstract name. For port 40000 it covers the zero byte and 22
    // characters; passing the whole structure's size would add the trailing zeros to the name.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + claim.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&name), size) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    given.insert(port);
    return port;
  }
}

bool WaitForPort(int port, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    // Any HTTP answer counts, even a 404, but a bare connection does not. A FakeAgent records
    // these probes among its requests. The deadline is checked between attempts, so `ms` of 0
    // returns false without trying.
    if (client.Get("/slice")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<pid_t> ChildrenRunning(const QString& exe) {
  const QString wanted = QFileInfo(exe).canonicalFilePath();
  const QString self = QString::number(getpid());
  std::vector<pid_t> found;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile stat("/proc/" + entry + "/stat");
    // A process may end between the listing and this open; it is then skipped.
    if (!stat.open(QIODevice::ReadOnly)) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so read after the last ')'.
    const QByteArray text = stat.readAll();
    // "42 (my prog) S 7 1" leaves "S 7 1": rest[0] is the state and rest[1] the parent's pid.
    const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Keeps direct children only, and drops zombies, which have exited but not been waited for.
    if (rest.size() < 2 || rest[1] != self.toLatin1() || rest[0] == "Z") continue;
    if (exe.isEmpty() || QFileInfo("/proc/" + entry + "/exe").canonicalFilePath() == wanted) {
      found.push_back(pid);
    }
  }
  return found;
}

// Also true for a zombie, whose /proc entry lasts until its parent waits for it, unlike in
// ChildrenRunning.
bool ProcessExists(pid_t pid) { return QFileInfo::exists("/proc/" + QString::number(pid)); }

std::string JsonText(const QJsonValue& value) {
  // A value that is neither array nor object, null included, comes out as "{}".
  const QJsonDocument document =
      value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
  return document.toJson(QJsonDocument::Compact).toStdString();
}

void WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  // QVERIFY2 returns from this helper only: the failure is recorded, but the calling test function
  // runs on.
  QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(content) == content.size(),
           qPrintable(path));
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

void Fixture::start(bool withFakeAgent) {
  // The agent comes first because its port must be known before the environment is set, and the
  // environment before Netlib is built. The recorder connects last, so signals emitted by Netlib's
  // constructor are not in `events`.
  fake = withFakeAgent ? std::make_unique<FakeAgent>() : nullptr;
  UseAgentPort(fake ? fake->port() : FreePort());
  // The stand-in is used as it is; without it, Netlib looks for an agent beside the program.
  if (fake) {
    qputenv("SLICERLINK_AGENT_ATTACH", "1");
  } else {
    // The environment outlives a test, so the setting of an earlier start(true) has to be cleared.
    qunsetenv("SLICERLINK_AGENT_ATTACH");
  }
  lib = std::make_unique<Netlib>();
  recorder = std::make_unique<Recorder>(lib.get());
}

void Fixture::stop() {
  // Reverse of start(): nothing emitted while Netlib is destroyed gets recorded, and the agent
  // still serves until Netlib is gone.
  recorder.reset();
  lib.reset();
  fake.reset();
}

namespace {

QString Text(const QJsonArray& array) {
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

}  // namespace

Recorder::Recorder(Netlib* lib) {
  auto note = [this](const char* name, const QString& value) {
    // The two-argument arg() substitutes in one pass, so a "%1" inside a value stays as it is.
    events << QString("%1(%2)").arg(name, value);
  };
  auto flag = [](bool b) { return QString(b ? "true" : "false"); };
  // clang-format off
  connect(lib, &Netlib::discoveryInProgressChanged, this, [=](bool b) { note("discoveryInProgressChanged", flag(b)); });
  connect(lib, &Netlib::discoveryResultChanged, this, [=](QJsonArray a) { note("discoveryResultChanged", Text(a)); });
  connect(lib, &Netlib::slicingInProgressChanged, this, [=](bool b) { note("slicingInProgressChanged", flag(b)); });
  connect(lib, &Netlib::layerIDChanged, this, [=](QString s) { note("layerIDChanged", s); });
  connect(lib, &Netlib::layerCountChanged, this, [=](QString s) { note("layerCountChanged", s); });
  connect(lib, &Netlib::slicingDoneChanged, this, [=](bool b) { note("slicingDoneChanged", flag(b)); });
  connect(lib, &Netlib::agentIsTerminatedChanged, this, [=](bool b) { note("agentIsTerminatedChanged", flag(b)); });
  connect(lib, &Netlib::fetchedProfilesChanged, this, [=](QString s) { note("fetchedProfilesChanged", s); });
  connect(lib, &Netlib::fetchingResultChanged, this, [=](QJsonArray a) { note("fetchingResultChanged", Text(a)); });
  connect(lib, &Netlib::pathOfLayerImagesChanged, this, [=](QString s) { note("pathOfLayerImagesChanged", s); });
  connect(lib, &Netlib::sliceSendInProgressChanged, this, [=](bool b) { note("sliceSendInProgressChanged", flag(b)); });
  connect(lib, &Netlib::sliceDownloadInProgressChanged, this, [=](bool b) { note("sliceDownloadInProgressChanged", flag(b)); });
  connect(lib, &Netlib::sliceDownloadFileUrlChanged, this, [=](QUrl u) { note("sliceDownloadFileUrlChanged", u.toString()); });
  connect(lib, &Netlib::exportVectorInProgressChanged, this, [=](bool b) { note("exportVectorInProgressChanged", flag(b)); });
  connect(lib, &Netlib::exportVectorReplyChanged, this, [=](QString s) { note("exportVectorReplyChanged", s); });
  connect(lib, &Netlib::isDynamicThicknessChanged, this, [=](bool b) { note("isDynamicThicknessChanged", flag(b)); });
  // This and the next two handlers take no argument from the signal; they record what the getter
  // returns when they run.
  connect(lib, &Netlib::exportIndustryFormatsInProgressChanged, this, [=] { note("exportIndustryFormatsInProgressChanged", flag(lib->exportIndustryFormatsInProgress())); });
  connect(lib, &Netlib::exportIndustryFormatsReplyChanged, this, [=] { note("exportIndustryFormatsReplyChanged", lib->exportIndustryFormatsReply()); });
  connect(lib, &Netlib::exportIndustryFormatsPathUrlChanged, this, [=] { note("exportIndustryFormatsPathUrlChanged", lib->exportIndustryFormatsPathUrl().toString()); });
  connect(lib, &Netlib::lastErrorChanged, this, [=](QString s) { note("lastErrorChanged", s); });
  // clang-format on
}

QStringList Recorder::only(const QStringList& names) const {
  QStringList picked;
  for (const QString& event : events) {
    // The name ends at the first parenthesis, so parentheses in the value do no harm, and it must
    // match whole: "layerIDChanged(3)" is found by "layerIDChanged".
    if (names.contains(event.section('(', 0, 0))) picked << event;
  }
  return picked;
}

}  // namespace netlib_testing
