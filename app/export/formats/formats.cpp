/*
 * Picks the reader or writer of a printer file from its path's extension alone; the content is not
 * looked at here. KeyOf turns the path into a key, and Open and Write each run that key through
 * the same chain of family packages, ending in a shared error. Convert joins the two, passing the
 * opened source straight to the writer.
 */
#include "app/export/formats/formats.hpp"

#include <algorithm>

#include "app/export/anycubic/anycubic.hpp"
#include "app/export/chitu/chitu.hpp"
#include "app/export/longer/longer.hpp"
#include "app/export/pngzip/pngzip.hpp"

namespace formats {

namespace {

// Returns a bare unexpected, so the same error converts to the differing result types of Open and
// Write.
std::unexpected<status::Error> unknown(const std::string& path) {
  return status::Fail(path + ": the extension names no printer file format this system knows");
}

}  // namespace

// A new key also needs a branch in both Open and Write, or it passes Known and still ends in the
// unknown error there.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = {"uvj", "cbddlp", "photon", "ctb",   "cws",
                                                "zip", "fdg",    "lgs",    "lgs30", "phz",
                                                "pws", "pw0",    "sl1",    "zcodex"};
  return keys;
}

bool Known(std::string_view key) { return std::ranges::find(Keys(), key) != Keys().end(); }

std::string KeyOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/jobs/v1.2/part" gives "", while
  // "/jobs/Part.CTB" gives "ctb".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string key = path.substr(dot + 1);
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
  // behaviour.
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path) {
  const std::string key = KeyOf(path);
  if (key == "uvj") return pngzip::Open(path, pngzip::Kind::Uvj);
  if (key == "sl1") return pngzip::Open(path, pngzip::Kind::Sl1);
  if (key == "zip") return pngzip::Open(path, pngzip::Kind::Zip);
  if (key == "cws") return pngzip::Open(path, pngzip::Kind::Cws);
  if (key == "zcodex") return pngzip::Open(path, pngzip::Kind::Zcodex);
  // The keys cbddlp, photon, ctb, phz and fdg have no line of their own and rely on FormatOf to
  // recognise them.
  if (auto f = chitu::FormatOf(key)) return chitu::Open(path, *f);
  if (key == "pws") return anycubic::Open(path, anycubic::Format::Pws);
  if (key == "pw0") return anycubic::Open(path, anycubic::Format::Pw0);
  if (key == "lgs") return longer::Open(path, longer::Format::Lgs);
  if (key == "lgs30") return longer::Open(path, longer::Format::Lgs30);
  return unknown(path);
}

status::Result<> Write(const printjob::Source& source, const std::string& path,
                       const printjob::WriteOptions& options) {
  const std::string key = KeyOf(path);
  if (key == "uvj") return pngzip::Write(source, path, pngzip::Kind::Uvj, options);
  if (key == "sl1") return pngzip::Write(source, path, pngzip::Kind::Sl1, options);
  if (key == "zip") return pngzip::Write(source, path, pngzip::Kind::Zip, options);
  if (key == "cws") return pngzip::Write(source, path, pngzip::Kind::Cws, options);
  if (key == "zcodex") return pngzip::Write(source, path, pngzip::Kind::Zcodex, options);
  if (auto f = chitu::FormatOf(key)) return chitu::Write(source, path, *f, options);
  if (key == "pws") return anycubic::Write(source, path, anycubic::Format::Pws, options);
  if (key == "pw0") return anycubic::Write(source, path, anycubic::Format::Pw0, options);
  if (key == "lgs") return longer::Write(source, path, longer::Format::Lgs, options);
  if (key == "lgs30") return longer::Write(source, path, longer::Format::Lgs30, options);
  return unknown(path);
}

status::Result<> Convert(const std::string& input, const std::string& output,
                         const printjob::WriteOptions& options) {
  // Checked first, so a bad output name fails before the input is opened.
  if (!Known(KeyOf(output))) return unknown(output);
  auto source = Open(input);
  if (!source) return std::unexpected(source.error());
  return Write(**source, output, options);
}

}  // namespace formats
