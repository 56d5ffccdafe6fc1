// The slice handlers: POST /slice and /slice/preview start jobs from a printer host's settings;
// POST /slice/send and /slice/download move existing plate directories.
#include <filesystem>
#include <set>

#include "cmd/agent/archive.hpp"
#include "cmd/agent/handlers.hpp"
#include "cmd/agent/host.hpp"
#include "cmd/agent/jobs.hpp"
#include "cmd/agent/reply.hpp"
#include "cmd/agent/say.hpp"

namespace agent {

Handler Handlers::slice3D() {
  return [&state = state_](const httplib::Request& req,
                           httplib::Response& res) -> status::Result<> {
    const std::string printer = FormValue(req, "printer"), profile = FormValue(req, "profile");
    SlicedPlate sliced =
        SliceFile(state, printer, profile, FormValue(req, "stl"), FormValue(req, "format"), true);
    std::error_code ignored;
    if (!sliced.error) {
      // The plate goes nowhere: its directory was never named to anyone.
      if (!sliced.dir.empty()) std::filesystem::remove_all(sliced.dir, ignored);
      Say("Error processing file: ", sliced.error.error().message());
      return std::unexpected(sliced.error.error());
    }
    auto archive = ZipPlate(sliced.dir);
    if (!archive) {
      std::filesystem::remove_all(sliced.dir, ignored);
      Say("Error zip folder: ", archive.error().message());
      return std::unexpected(archive.error());
    }
    auto sent = uploadFile(printer, *archive, FormValue(req, "name"), profile);
    // Nobody is told this archive's path: it goes once the host has answered.
    RemoveArchive(*archive);
    if (!sent) {
      std::filesystem::remove_all(sliced.dir, ignored);
      Say("Error uploading file: ", sent.error().message());
      return std::unexpected(sent.error());
    }
    Say("Plate has been uploaded\n");
    std::filesystem::remove_all(sliced.dir, ignored);
    res.status = 200;
    return {};
  };
}

Handler Handlers::slicePreview() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        auto dir = StartPreview(state, FormValue(req, "printer"), FormValue(req, "profile"),
                                FormValue(req, "stl"), FormValue(req, "format"));
        if (!dir) {
          Say("Error slice source file: ", dir.error().message());
          return std::unexpected(dir.error());
        }
        WriteJSON(req, res, {{"path", *dir}});
        return {};
      };
}

Handler Handlers::sliceConvertDownload() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    static const std::set<std::string> kTargets = {"uvj", "cbddlp", "photon", "ctb",   "cws",
                                                   "zip", "fdg",    "lgs",    "lgs30", "phz",
                                                   "pws", "pw0",    "sl1",    "zcodex"};
    PlateMeta meta = LoadPlateMeta(FormValue(req, "path"));
    if (!meta.error) {
      Say(meta.printed, meta.error.error().message());
      return std::unexpected(meta.error.error());
    }
    const std::string format = req.matches.size() > 1 ? req.matches[1].str() : "";
    if (!kTargets.contains(format)) return status::Fail("Unsupported format");
    auto file = ConvertPlate(meta, format);
    if (!file) Say("Error converting plate: ", file.error().message());
    WriteJSON(req, res, {{"file", file ? *file : ""}});
    return {};
  };
}

Handler Handlers::sliceSend() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    auto archive = ZipNamedPlate(FormValue(req, "path"));
    if (!archive) {
      Say("Error zip folder: ", archive.error().message());
      return std::unexpected(archive.error());
    }
    auto sent = uploadFile(FormValue(req, "printer"), *archive, FormValue(req, "name"),
                           FormValue(req, "profile"));
    if (!sent) {
      // Only a delivered plate's archive is named to the caller; this one nobody could find.
      RemoveArchive(*archive);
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
    auto archive = ZipNamedPlate(FormValue(req, "path"));
    if (!archive) {
      Say("Error zip folder: ", archive.error().message());
      return std::unexpected(archive.error());
    }
    WriteJSON(req, res, {{"file", *archive}});
    return {};
  };
}

}  // namespace agent
