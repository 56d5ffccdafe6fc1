// The slice handlers that move existing plate directories: POST /slice/send and
// POST /slice/download.
#include "cmd/agent/archive.hpp"
#include "cmd/agent/handlers.hpp"
#include "cmd/agent/host.hpp"
#include "cmd/agent/reply.hpp"
#include "cmd/agent/say.hpp"

namespace agent {

Handler Handlers::sliceSend() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    auto archive = ZipPlate(FormValue(req, "path"));
    if (!archive) {
      Say("Error zip folder: ", archive.error().message());
      return std::unexpected(archive.error());
    }
    auto sent = uploadFile(FormValue(req, "printer"), *archive, FormValue(req, "name"),
                           FormValue(req, "profile"));
    if (!sent) {
      Say("Error uploading file: ", sent.error().message());
      return std::unexpected(sent.error());
    }
    Say("Plate has been uploaded\n");
    WriteJSON(req, res, {{"file", *archive}});
    return {};
  };
}

Handler Handlers::sliceDownload() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    auto archive = ZipPlate(FormValue(req, "path"));
    if (!archive) {
      Say("Error zip folder: ", archive.error().message());
      return std::unexpected(archive.error());
    }
    WriteJSON(req, res, {{"file", *archive}});
    return {};
  };
}

}  // namespace agent
