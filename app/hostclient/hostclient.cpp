/*
 * Talks to printer hosts over HTTP: reads their JSON documents and mask image, uploads plates and
 * lists the printers that can be found. Downloads pass through Fetch or GetDocument, which check
 * the address with HostURL and take their time limits from one shared, mutex-guarded HostLimits.
 * An upload streams the archive from disk between a prepared head and tail, so its total length
 * must be known before the first byte goes out. Failures come back as status errors with a
 * readable reason, and most are logged here too. The tables at the end tie struct fields to their
 * JSON keys.
 */
#include "app/hostclient/hostclient.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>

#include "app/discovery/failure.hpp"
#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"
#include "app/syserror/syserror.hpp"

namespace hostclient {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Caps the connect wait alone: a longer overall limit does not make an unreachable host take
// longer than 10 s to give up on.
constexpr milliseconds kConnectLimit{10000};

// Guards limits. Readers take a copy under the lock, so a request keeps the values it began with
// when SetHostLimits runs meanwhile.
std::mutex limits_mu;
HostLimits limits;

// Sets the wait for each single connect, read or write, not for the whole exchange; callers keep
// their own deadline for that. The client takes seconds and microseconds apart: 2500 ms becomes 2
// s and 500000 µs.
void SetWaits(httplib::Client& client, milliseconds each) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(each).count();
  const auto connect =
      std::chrono::duration_cast<std::chrono::microseconds>(std::min(each, kConnectLimit)).count();
  client.set_connection_timeout(connect / 1000000, connect % 1000000);
  client.set_read_timeout(us / 1000000, us % 1000000);
  client.set_write_timeout(us / 1000000, us % 1000000);
}

// GETs address + path, handing the body to `sink` as it arrives; the whole exchange must end
// within `limit` (the library only limits each single wait).
// With `checkStatus`, an answer other than 2xx fails with the host's status and message.
status::Result<> Fetch(const std::string& address, const std::string& path, milliseconds limit,
                       const std::function<status::Result<>(const char*, size_t)>& sink,
                       bool checkStatus = true) {
  // Built here just for its check of the address; the client below receives the address and the
  // path separately.
  auto url = HostURL(address, path);
  if (!url) return std::unexpected(url.error());
  httplib::Client client("http://" + address);
  if (!client.is_valid()) return status::Fail("invalid printer address \"" + address + "\"");
  SetWaits(client, limit);
  const auto start = Clock::now();
  const auto deadline = start + limit;
  const std::string late =
      "printer " + address + " did not send " + path + " within " + discovery::Duration(limit);
  // Filled when a callback stops the transfer itself. The library then reports a mere
  // cancellation, so this text has to be looked at before got.
  std::string why;
  std::optional<int> refused;  // a status other than 2xx: the body is the host's message
  std::string message;
  auto got = client.Get(
      path,
      [&](const httplib::Response& r) {
        // Returns true even for a refusal, because the body that follows holds the host's
        // explanation.
        if (checkStatus && (r.status < 200 || r.status >= 300)) refused = r.status;
        return true;
      },
      [&](const char* data, size_t size) {
        // A host that trickles bytes meets every single read limit, so the total time is checked
        // as each piece arrives.
        if (Clock::now() > deadline) {
          why = late;
          return false;
        }
        if (refused) {
          // Keeps at most 4096 bytes of the host's message: with 4000 held and 500 arriving, 96
          // are added. The rest is still read but dropped, and the inner min keeps the unsigned
          // subtraction from wrapping.
          message.append(data,
                         std::min<size_t>(size, 4096 - std::min<size_t>(message.size(), 4096)));
          return true;
        }
        if (auto written = sink(data, size); !written) {
          why = written.error().message();
          return false;
        }
        return true;
      });
  if (!why.empty()) return status::Fail(why);
  if (!got) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return status::Fail(discovery::RequestFailure(address, got.error(), elapsed, limit));
  }
  // The callback sees no more data after the last piece, so an answer that ends late, or has no
  // body, is caught here.
  if (Clock::now() > deadline) return status::Fail(late);
  if (refused) return status::Fail(discovery::StatusFailure(address, path, *refused, message));
  return {};
}

// A failed request to a host, in the agent's log as well as in the caller's answer.
std::unexpected<status::Error> Logged(status::Error error) {
  mlog::Add("Printer", mlog::Error, error.message());
  return std::unexpected(std::move(error));
}

// Collects the whole body in memory under the document limit; a failure is logged before it is
// returned.
status::Result<std::string> FetchText(const std::string& address, const std::string& path) {
  std::string body;
  auto got = Fetch(address, path, GetHostLimits().document, [&](const char* data, size_t size) {
    body.append(data, size);
    return status::Result<>{};
  });
  if (!got) return Logged(got.error());
  return body;
}

// Fetches a JSON document and converts it to T. A failed request is logged; a rejected address or
// a document that does not convert is returned without a log entry.
template <typename T>
status::Result<T> GetDocument(const std::string& address, const std::string& path) {
  auto url = HostURL(address, path);
  if (!url) return std::unexpected(url.error());
  auto json = discovery::GetJSON(*url, GetHostLimits().document);
  if (!json) return Logged(json.error());
  T value{};
  STATUS_RETURN_IF_ERROR(jsonio::FromJson(*json, value));
  return value;
}

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + syserror::Explain(errno);
}

// Makes 60 hex digits, 240 bits. Nothing compares them with the archive's bytes; the length is
// what makes a clash unlikely. Each thread has its own generator, so no lock is needed.
std::string RandomBoundary() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(60, '0');
  for (char& c : out) c = kHex[gen() % 16];
  return out;
}

// A quoted-string parameter of a part header: quotes and backslashes escaped, line breaks
// dropped so a name can never start a header of its own.
std::string Quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The upload body: the two text fields and the file part's header, the archive's bytes read
// from disk as they are sent, then the closing boundary.
struct UploadBody {
  std::string head, tail;
  // Borrowed: the struct never closes it. In sendFile a Closer does, on every return after the
  // open.
  int fd = -1;
  uint64_t size = 0;
  // Announced as the request's length, so the bytes provided must add up to exactly this.
  uint64_t total() const { return head.size() + size + tail.size(); }
};

// Splits at the first colon and ends the port at the next one: "host:80:1" gives "host" and "80".
// Without a colon the port is empty.
std::pair<std::string, std::string> SplitAddress(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return {address, ""};
  std::string rest = address.substr(colon + 1);
  return {address.substr(0, colon), rest.substr(0, rest.find(':'))};
}

}  // namespace

HostLimits GetHostLimits() {
  std::lock_guard lock(limits_mu);
  return limits;
}

void SetHostLimits(const HostLimits& next) {
  std::lock_guard lock(limits_mu);
  limits = next;
}

// Accepts an address made only of letters, digits and . - _ : [ ] so it cannot bring along a path,
// a query or user details. This checks characters, not whether the host exists; the path is
// appended unchanged.
status::Result<std::string> HostURL(const std::string& address, const std::string& path) {
  const bool plain = !address.empty() && std::all_of(address.begin(), address.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
  if (!plain) return status::Fail("invalid printer address \"" + address + "\"");
  return "http://" + address + path;
}

// Parses the text itself instead of using GetDocument, so that an answer that is not a JSON object
// is reported as a missing machine rather than as a parse error.
status::Result<machine::Configuration> getMachine(const std::string& address) {
  auto body = FetchText(address, "/json/db/machine.json");
  if (!body) return std::unexpected(body.error());
  auto json = jsonio::Parse(*body);
  if (!json || !json->is_object()) return status::Fail("Machine not found ");
  machine::Configuration config;
  STATUS_RETURN_IF_ERROR(jsonio::FromJson(*json, config));
  return config;
}

// Downloads the full list and returns the first profile with this id; an id that is not in it is
// an error, not an empty profile.
status::Result<profile::Struct> getProfile(const std::string& address, int64_t id) {
  auto body = FetchText(address, "/json/db/profiles.json");
  if (!body) return std::unexpected(body.error());
  profile::ProfilesStruct list;
  STATUS_RETURN_IF_ERROR(jsonio::Decode(*body, list));
  for (const profile::Struct& p : list) {
    if (p.ProfileID == id) return p;
  }
  return status::Fail("Profile " + std::to_string(id) + " not found");
}

status::Result<profile::ProfilesStruct> getProfiles(const std::string& address) {
  return GetDocument<profile::ProfilesStruct>(address, "/json/db/profiles.json");
}

// Reads the same document as getProfiles, converted to a different element type.
status::Result<std::vector<profile::Profile>> getProfilesArray(const std::string& address) {
  return GetDocument<std::vector<profile::Profile>>(address, "/json/db/profiles.json");
}

// Returns the mask's pixels. An empty vector means the host has no usable mask and counts as
// success; an error means the transfer or the temporary file failed.
status::Result<std::vector<uint8_t>> getMask(const std::string& address, uint64_t maxPixels) {
  std::string path = (std::filesystem::temp_directory_path() / "maskXXXXXX").string();
  // mkstemp replaces the X's inside path, so the real name can be copied only after this call.
  int fd = mkstemp(path.data());
  if (fd < 0) return status::Fail(Errno("create temporary file", path));
  // The file serves only the decoder; it goes whichever way this ends. Where the decoder can
  // reach it through the descriptor, its name goes at once, so not even a killed agent leaves
  // it behind.
  const std::string name = path;
  if (::access("/proc/self/fd", X_OK) == 0 && ::unlink(path.c_str()) == 0) {
    // Opening this path reaches the file through the descriptor even though its name is gone, and
    // reads from the start although the writes left fd at the end.
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  // Holds the original name, not path, which may by now point into /proc. If the name was removed
  // earlier, closing the descriptor is what frees the data.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      unlink(path.c_str());
    }
  } cleanup{name, fd};

  STATUS_RETURN_IF_ERROR(Fetch(
      address, "/static/plates/mask.png", GetHostLimits().mask,
      [&](const char* data, size_t size) -> status::Result<> {
        while (size > 0) {
          // write may take fewer bytes than offered, so the loop moves on by n until the piece is
          // used up; a call interrupted by a signal is repeated.
          ssize_t n = write(fd, data, size);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return status::Fail(Errno("write", name));
          data += n;
          size -= static_cast<size_t>(n);
        }
        return {};
      },
      false));  // an error page is no image: no mask
  mlog::Add("Mask", mlog::Notice, "Applying mask file", name);
  auto image = img::LoadPix(path, maxPixels);
  // Whatever the decoder rejects, such as an error page saved as the file, becomes "no mask" here.
  if (!image) return std::vector<uint8_t>{};
  return std::move(image->Pix);
}

namespace {
status::Result<> sendFile(const std::string& address, const std::string& archive,
                          const std::string& name, const std::string& profile,
                          const std::function<void(uint64_t, uint64_t)>& progress);
}  // namespace

// Wraps sendFile so that each of its many failure returns is logged in one place; the result is
// passed on unchanged.
status::Result<> uploadFile(const std::string& address, const std::string& archive,
                            const std::string& name, const std::string& profile,
                            const std::function<void(uint64_t, uint64_t)>& progress) {
  auto sent = sendFile(address, archive, name, profile, progress);
  if (!sent) mlog::Add("Upload", mlog::Error, "Upload failed: " + sent.error().message(), archive);
  return sent;
}

namespace {

// Sends the archive as a multipart form and waits for the host's verdict. The file is opened and
// measured before the connection is made, so a local problem is reported without contacting the
// printer.
status::Result<> sendFile(const std::string& address, const std::string& archive,
                          const std::string& name, const std::string& profile,
                          const std::function<void(uint64_t, uint64_t)>& progress) {
  UploadBody body;
  body.fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (body.fd < 0) return status::Fail(Errno("open", archive));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{body.fd};
  struct stat st;
  if (fstat(body.fd, &st) != 0) return status::Fail(Errno("stat", archive));
  // Only a regular file has a size that can be promised as the body's length; a pipe or a
  // directory is turned away.
  if (!S_ISREG(st.st_mode)) return status::Fail("read " + archive + ": not a regular file");
  body.size = static_cast<uint64_t>(st.st_size);

  auto url = HostURL(address, "/plate/add");
  if (!url) return std::unexpected(url.error());
  const std::string boundary = RandomBoundary();
  // The suffix is added to the full file name: "part.zip" is sent as "part.zip.lumenvat".
  const std::string file_name = std::filesystem::path(archive).filename().string() + ".lumenvat";
  // The file name stands inside a header line and is quoted; name and profile are part contents,
  // after the blank line, and go out as they are.
  body.head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"Path\"\r\n\r\n" + name +
              "\r\n--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"ProfileID\"\r\n\r\n" + profile +
              "\r\n--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"ZipFile\"; filename=\"" +
              Quote(file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body.tail = "\r\n--" + boundary + "--\r\n";

  // Ten minutes plus 10 s for each whole MiB: 250 MiB gets 600 + 2500 = 3100 s, and a file under 1
  // MiB gets just the ten minutes.
  const milliseconds limit =
      std::chrono::minutes(10) + std::chrono::seconds(10) * (body.size >> 20);
  const auto start = Clock::now();
  const auto deadline = start + limit;
  httplib::Client client("http://" + address);
  if (!client.is_valid()) return status::Fail("invalid printer address \"" + address + "\"");
  // Two limits work together: stall bounds each single wait on the host, while the deadline bounds
  // the upload as a whole.
  const milliseconds stall = GetHostLimits().stall;
  SetWaits(client, stall);

  std::string why;
  bool delivered = false;  // every byte of the body went out
  bool refused = false;    // the host stopped taking the body (it stalled or hung up)
  std::vector<char> chunk(1 << 16);
  // The library calls this repeatedly with the number of bytes already sent, and each call writes
  // one piece chosen from that offset alone. With a 400-byte head and a 100000-byte file, offset 0
  // sends the head, 400 sends 65536 bytes, 65936 sends the remaining 34464, and 100400 sends the
  // tail.
  auto provide = [&](size_t offset, size_t, httplib::DataSink& sink) {
    auto put = [&](const char* data, size_t size) {
      refused = !sink.write(data, size);
      return !refused;
    };
    // Reports what went out before this piece; the figures include the form's head and tail, not
    // just the archive.
    if (progress) progress(offset, body.total());
    if (Clock::now() > deadline) {
      why = "printer " + address + " took longer than " + discovery::Duration(limit) +
            " to take the plate";
      return false;
    }
    const size_t file_end = body.head.size() + body.size;
    if (offset < body.head.size()) {
      return put(body.head.data() + offset, body.head.size() - offset);
    }
    if (offset < file_end) {
      const size_t want = std::min<uint64_t>(chunk.size(), file_end - offset);
      // Reads at an explicit position, the body offset less the head. A short read does no harm,
      // since the next call continues from the new offset.
      ssize_t n = pread(body.fd, chunk.data(), want, static_cast<off_t>(offset - body.head.size()));
      // The length was already announced, so a file that ends early leaves a body that cannot be
      // completed and the upload is abandoned.
      if (n <= 0) {
        why = n == 0 ? "read " + archive + ": the file shrank while it was sent"
                     : Errno("read", archive);
        return false;
      }
      return put(chunk.data(), static_cast<size_t>(n));
    }
    // Set only once the closing boundary is accepted; from then on a missing answer no longer
    // proves that the plate was not received.
    delivered = put(body.tail.data() + (offset - file_end), body.tail.size() - (offset - file_end));
    return delivered;
  };
  auto got = client.Post("/plate/add", {}, body.total(), provide,
                         "multipart/form-data; boundary=" + boundary);
  // Our own reason comes first, since stopping the provider also makes got fail, with a less
  // precise error.
  if (!why.empty()) return status::Fail(why);
  if (!got && delivered) {
    // The host may well have stored the plate: sending it again could print it twice.
    return status::Fail("printer " + address +
                        " was sent the whole plate but did not answer; it may have the "
                        "plate, check the printer before sending it again");
  }
  if (!got) {
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    // The library calls a body it could not write "canceled", as if we had stopped it.
    const httplib::Error error = refused ? httplib::Error::Write : got.error();
    return status::Fail(discovery::RequestFailure(address, error, elapsed, stall));
  }
  // A host that refuses the plate says so with its status; taking that for success would leave
  // the user waiting for a print that never comes.
  if (got->status < 200 || got->status >= 300) {
    return status::Fail(discovery::StatusFailure(address, "the plate", got->status, got->body));
  }
  // The provider reports before each piece, so progress reaches the total only here, after the
  // host has accepted the plate.
  if (progress) progress(body.total(), body.total());
  return {};
}

}  // namespace

// A non-empty list in the file replaces the network search entirely. A file that cannot be loaded
// or lists nothing is no error: the search runs instead.
discovery::Found findPrinters(const std::string& network_file) {
  std::vector<std::string> listed;
  if (setting::Load(network_file, listed) && !listed.empty()) return {std::move(listed), {}};
  return discovery::SearchLumenVat();
}

// Asks the hosts one after another, so the waits for silent ones add up. A host that does not
// answer stays in the list with just its address and port; only a failed search fails the call.
status::Result<std::vector<Printer>> printerList(const std::string& network_file) {
  discovery::Found found = findPrinters(network_file);
  if (!found.outcome) return std::unexpected(found.outcome.error());
  std::vector<Printer> printers;
  for (const std::string& address : found.list) {
    Printer printer;
    std::tie(printer.IPAddress, printer.Port) = SplitAddress(address);
    auto machine = GetDocument<Machine>(address, "/json/db/machine.json");
    if (machine) {
      printer.Name = machine->Name;
      // Failing to get the profiles leaves the array empty and keeps the printer's name.
      if (auto profiles = getProfilesArray(address)) printer.ProfilesArray = std::move(*profiles);
    }
    printers.push_back(std::move(printer));
  }
  return printers;
}

}  // namespace hostclient

using jsonio::Declare;
using jsonio::Field;

// The strings are the JSON keys, so changing one changes the format. The table is static because
// the returned span points into it after the call ends.
std::span<const Field<hostclient::Printer>> jsonio::Record<hostclient::Printer>::Fields() {
  using hostclient::Printer;
  static constexpr Field<Printer> kFields[] = {
      Declare<&Printer::Name>("name"),
      Declare<&Printer::IPAddress>("ip"),
      Declare<&Printer::Port>("port"),
      Declare<&Printer::ProfilesArray>("profiles_array"),
  };
  return kFields;
}

std::span<const Field<hostclient::Printers>> jsonio::Record<hostclient::Printers>::Fields() {
  static constexpr Field<hostclient::Printers> kFields[] = {
      Declare<&hostclient::Printers::PrintersArray>("printers_array"),
  };
  return kFields;
}

// The key is "Name" with a capital, unlike the "name" used for Printer: this one has to match the
// host's machine.json.
std::span<const Field<hostclient::Machine>> jsonio::Record<hostclient::Machine>::Fields() {
  static constexpr Field<hostclient::Machine> kFields[] = {
      Declare<&hostclient::Machine::Name>("Name"),
  };
  return kFields;
}
