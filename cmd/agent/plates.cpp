// The routes over an existing plate directory: POST /slice/send and /slice/download pack it,
// POST /slice/convert/:format converts it to another printer's file.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "app/compress/compress.hpp"
#include "app/export/exporter/exporter.hpp"
#include "app/export/formats/formats.hpp"
#include "app/hostclient/hostclient.hpp"
#include "app/slicer/plate/plate.hpp"
#include "cmd/agent/handlers.hpp"
#include "cmd/agent/reply.hpp"
#include "cmd/agent/say.hpp"

namespace agent {

namespace {

// compress::Folder of a directory that a request named: refused unless it is a plate directory
// (it holds a plate.json), so a request can never pack the temporary directory or a user's home.
// The archive stays marked unfinished in `state` while `unfinished` is held.
status::Result<std::string> ZipNamedPlate(AgentState& state, const std::string& directory,
                                          std::shared_ptr<void>& unfinished) {
  struct stat st;
  if (directory.empty() || ::stat((directory + "/plate.json").c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return status::Fail("\"" + directory +
                        "\" is not a plate directory (it has no plate.json); name the directory "
                        "a slice answered");
  }
  auto creating = state.Creating();
  if (!creating) return status::Fail("the agent is ending");
  return compress::Folder(directory, [&](const std::string& path) {
    unfinished = state.Unfinished(path);
    creating.reset();
  });
}

}  // namespace

Handler Handlers::sliceConvertDownload() {
  return [&state = state_](const httplib::Request& req,
                           httplib::Response& res) -> status::Result<> {
    const std::string dir = FormValue(req, "path");
    if (dir.empty()) {
      return Refuse("Error loading plate meta file: ",
                    status::Error("no plate directory was named; send the path a slice answered"));
    }
    // Each file's failure with its own line. The options come without the mask, which a
    // conversion does not use: a masked plate's is tens of megabytes.
    auto opened = plate::Open(dir);
    if (!opened) {
      using File = plate::OpenFault::File;
      const File file = opened.error().file;
      return Refuse(file == File::Plate     ? "Error loading plate meta file: "
                    : file == File::Profile ? "Error loading profile meta file: "
                                            : "Error loading options meta file: ",
                    opened.error().error);
    }
    const std::string format = req.matches.size() > 1 ? req.matches[1].str() : "";
    if (!formats::Known(format)) {
      // Named in alphabetical order, as this answer has always named them.
      std::set<std::string> sorted(formats::Keys().begin(), formats::Keys().end());
      std::string known;
      for (const std::string& target : sorted) known += (known.empty() ? "" : ", ") + target;
      return status::Fail("Unsupported format \"" + format + "\"; convert to one of " + known);
    }
    const auto& [plate, profile, options] = *opened;
    // What the conversion makes is unfinished until it has ended: an agent ended or killed in
    // the middle leaves none of it.
    std::vector<std::shared_ptr<void>> unfinished;
    auto file = exporter::ConvertTo(plate, options, profile, format, [&](const std::string& path) {
      unfinished.push_back(state.Unfinished(path));
    });
    if (!file) Say("Error converting plate: ", file.error().message());
    if (file) state.Kept(*file);
    WriteJSON(req, res, {{"file", file ? *file : ""}});
    return {};
  };
}

Handler Handlers::sliceSend() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        // Unfinished until the host has it: an agent ended during the upload removes it.
        std::shared_ptr<void> unfinished;
        auto archive = ZipNamedPlate(state, FormValue(req, "path"), unfinished);
        if (!archive) {
          Say("Error zip folder: ", archive.error().message());
          return std::unexpected(archive.error());
        }
        auto sent = hostclient::uploadFile(FormValue(req, "printer"), *archive,
                                           FormValue(req, "name"), FormValue(req, "profile"));
        if (!sent) {
          // Only a delivered plate's archive is named to the caller; this one nobody could find.
          std::error_code ignored;
          std::filesystem::remove(*archive, ignored);
          Say("Error uploading file: ", sent.error().message());
          return std::unexpected(sent.error());
        }
        Say("Plate has been uploaded\n");
        state.Kept(*archive);
        WriteJSON(req, res, {{"file", *archive}});
        return {};
      };
}

Handler Handlers::sliceDownload() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        std::shared_ptr<void> unfinished;  // until it is complete
        auto archive = ZipNamedPlate(state, FormValue(req, "path"), unfinished);
        if (!archive) {
          Say("Error zip folder: ", archive.error().message());
          return std::unexpected(archive.error());
        }
        state.Kept(*archive);
        WriteJSON(req, res, {{"file", *archive}});
        return {};
      };
}

}  // namespace agent
