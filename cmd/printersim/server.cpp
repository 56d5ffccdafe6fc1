/*
 * Connects the HTTP routes to the data directory and the upload store. The machine, profile and
 * mask documents are looked up on each request, with a built-in default when the file cannot be
 * opened. A posted plate streams part by part from the request into an upload writer and becomes
 * visible when that writer commits; the listing and file routes read it back through the store.
 * Handlers keep references to the content and the store, so both must outlive the server.
 */
#include "cmd/printersim/server.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/defaults/defaults.hpp"

namespace printersim {
namespace fs = std::filesystem;
namespace {

// A file of the data directory, or nullopt when there is none to read.
std::optional<std::string> ReadOverride(const fs::path& path) {
  // Opened anew for each request, so a changed file is served without a restart. A file that
  // exists but is empty still counts as an override and yields an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The handler keeps fallback as a view and type as a bare pointer, so the text behind both must
// live as long as the server. The file path is owned by the handler.
void Serve(httplib::Server& server, const std::string& route, fs::path file,
           std::string_view fallback, const char* type) {
  server.Get(route, [file = std::move(file), fallback, type](const httplib::Request&,
                                                             httplib::Response& res) {
    if (auto bytes = ReadOverride(file)) {
      res.set_content(*bytes, type);
    } else {
      res.set_content(std::string(fallback), type);
    }
  });
}

// files starts as an explicit array so that an upload without file parts lists [] instead of null.
nlohmann::json Listing(const Upload& upload) {
  nlohmann::json files = nlohmann::json::array();
  for (const UploadedFile& f : upload.files) {
    files.push_back({{"field", f.field},
                     {"filename", f.filename},
                     {"content_type", f.content_type},
                     {"size", f.size},
                     {"path", f.path.string()}});
  }
  return {{"id", upload.id}, {"fields", upload.fields}, {"files", files}};
}

void Fail(httplib::Response& res, int code, const std::string& message) {
  res.status = code;
  res.set_content(nlohmann::json({{"message", message}}).dump() + "\n", "application/json");
}

}  // namespace

void Route(httplib::Server& server, const Content& content, UploadStore& store) {
  Serve(server, "/json/db/machine.json", content.data / "machine.json", defaults::kMachineJSON,
        "application/json");
  Serve(server, "/json/db/profiles.json", content.data / "profiles.json", defaults::kProfilesJSON,
        "application/json");
  Serve(server, "/static/plates/mask.png", content.data / "mask.png", defaults::DefaultMaskPNG(),
        "image/png");

  server.Get("/device.xml", [&content](const httplib::Request&, httplib::Response& res) {
    std::string name = "LumenVat Simulator";
    std::string machine(defaults::kMachineJSON);
    if (auto bytes = ReadOverride(content.data / "machine.json")) machine = *bytes;
    // With exceptions off, malformed text gives a discarded value for which is_object() is false,
    // so the default name stays. The same happens when Name is absent or not a string.
    auto doc = nlohmann::json::parse(machine, nullptr, false);
    if (doc.is_object() && doc.contains("Name") && doc["Name"].is_string()) name = doc["Name"];
    res.set_content(DeviceXML(content.announcement, name), "text/xml");
  });

  // Takes a content reader so that the body passes through in chunks and a large plate is not held
  // in memory.
  server.Post("/plate/add", [&store](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& read) {
    if (!req.is_multipart_form_data()) return Fail(res, 400, "expected a multipart form");
    auto writer = store.Begin();
    if (!writer) return Fail(res, 500, writer.error().message());
    status::Result<> written;
    bool complete = read(
        [&](const httplib::MultipartFormData& part) {
          written = (*writer)->BeginPart(part.name, part.filename, part.content_type);
          return written.has_value();
        },
        [&](const char* data, size_t size) {
          written = (*writer)->Write(data, size);
          return written.has_value();
        });
    // The writer removes everything it received unless the upload is committed whole.
    if (!written) return Fail(res, 500, written.error().message());
    // A failed write also stops the reader and leaves complete false. Testing written first keeps
    // a storage error a 500 rather than blaming the sender with a 400.
    if (!complete) return Fail(res, 400, "upload incomplete");
    auto upload = (*writer)->Commit();
    if (!upload) return Fail(res, 500, upload.error().message());
    // An upload with text fields alone is still stored and answered with its id; the missing file
    // is just noted on standard error.
    if (upload->files.empty())
      std::fprintf(stderr, "printersim: upload %lld has no file part\n",
                   static_cast<long long>(upload->id));
    std::printf("printersim: received upload %lld (%zu files)\n",
                static_cast<long long>(upload->id), upload->files.size());
    // Standard output is buffered when it goes to a pipe or file, so the line would otherwise
    // appear late.
    std::fflush(stdout);
    res.set_content(nlohmann::json({{"id", upload->id}}).dump() + "\n", "application/json");
  });

  server.Get("/uploads", [&store](const httplib::Request&, httplib::Response& res) {
    nlohmann::json list = nlohmann::json::array();
    for (const Upload& upload : store.List()) list.push_back(Listing(upload));
    // Names come from the sender and may not be valid UTF-8. The default handler would throw on
    // them; this one puts a replacement character in their place.
    res.set_content(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                    "application/json");
  });

  server.Get(R"(/uploads/(\d+)/files/(\d+))",
             [&store](const httplib::Request& req, httplib::Response& res) {
               const std::string id = req.matches[1], n = req.matches[2];
               for (const Upload& upload : store.List()) {
                 // Compares as text, so "01" does not match upload 1 and a very long digit string
                 // cannot overflow.
                 if (std::to_string(upload.id) != id) continue;
                 size_t index = 0;
                 // A number too large for size_t leaves index at 0, which the range check below
                 // turns into a 404, just like /files/0.
                 std::from_chars(n.data(), n.data() + n.size(), index);
                 if (index < 1 || index > upload.files.size()) break;
                 auto bytes = ReadOverride(upload.files[index - 1].path);
                 if (!bytes) break;
                 res.set_content(*bytes, "application/octet-stream");
                 return;
               }
               Fail(res, 404, "no such upload file");
             });
}

}  // namespace printersim
