/*
 * Replays a job that was sliced before: stored settings and layers come out of a ZIP archive, and
 * the layers go to the render engine as finished polygons. Info takes the box and layer count from
 * the stored options, Parse leaves the engine's table empty, and SliceRender decodes the numbered
 * entries one by one and submits a drawer for each. Info and SliceRender each open the archive
 * anew and share no state but the engine and its options.
 */
#include "app/slicer/readers/nslice/nslice.hpp"

#include "app/compress/compress.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "app/slicer/renderer/poly/poly.hpp"

namespace nslice {

void NSLICE::Info() {
  format::Options& o = Engine().Options();
  auto archive = compress::ArchiveReader::Open(o.File, kMaxTotal);
  if (!archive) {
    mlog::Add("NSLICE", mlog::Error, "NSLICE Problem", archive.error());
    return;
  }
  if (!(*archive)->Has("options.json")) return;
  auto text = (*archive)->Read("options.json", kMaxEntry);
  if (!text) {
    mlog::Add("NSLICE", mlog::Error, "NSLICE Options Error", text.error());
    return;
  }
  // Decoded into a scratch object, so the exporting job's other settings do not replace this job's
  // and a failed decode changes nothing.
  format::Options stored;
  if (auto decoded = jsonio::Decode(*text, stored); !decoded) {
    mlog::Add("NSLICE", mlog::Error, "NSLICE decoding issue", decoded.error());
    return;
  }
  o.Boundary = stored.Boundary;
  o.LayerCount = stored.LayerCount;
}

slice::Tris& NSLICE::Parse(float, float) {
  Engine().Tris() = slice::Tris();
  return Engine().Tris();
}

std::pair<bool, int64_t> NSLICE::SliceRender(const std::string&) {
  format::Options& o = Engine().Options();
  renderer::Engine& engine = Engine();
  o.Running = true;
  // Every return below goes through here, so Running is cleared on failure and on a kill as well.
  auto finish = [&o](bool ok, int64_t layers) {
    o.Running = false;
    mlog::Add("NSLICE", mlog::Notice, "NSLICE Converted");
    return std::pair<bool, int64_t>{ok, layers};
  };
  auto archive = compress::ArchiveReader::Open(o.File, kMaxTotal);
  if (!archive) {
    mlog::Add("NSLICE", mlog::Error, "NSLICE Problem", archive.error());
    return finish(false, 0);
  }
  compress::ArchiveReader& zip = **archive;
  if (zip.Has("3d.png") && !o.OutputPath.empty()) {
    auto image = zip.Read("3d.png", kMaxEntry);
    // Written as "3d.png.tmp" and renamed, so a reader of the plate never sees half a preview.
    auto written = image ? outfile::ReplaceWhole(o.OutputPath + "/3d.png", *image)
                         : status::Result<>(std::unexpected(image.error()));
    if (!written) mlog::Add("NSLICE", mlog::Warning, "Cannot copy 3D preview", written.error());
  }
  // The end is found by probing, not from LayerCount: with entries 1, 2 and 4, n = 3 is missing
  // and the result is (true, 2).
  for (int64_t n = 1;; ++n) {
    if (o.IsKilled()) return finish(false, 0);
    const std::string name = std::to_string(n);
    if (!zip.Has(name)) return finish(true, n - 1);
    auto data = zip.Read(name, kMaxEntry);
    status::Result<poly::Area> area =
        data ? poly::DecodeArea(*data) : status::Result<poly::Area>(std::unexpected(data.error()));
    if (!area) {
      mlog::Add("NSLICE", mlog::Error, "NSLICE Decode Problem", "layer " + name, area.error());
      return finish(false, 0);
    }
    std::unique_ptr<layer::LayerDrawer> drawer = engine.NewLayer(n);
    drawer->Areas = std::move(*area);
    engine.Submit(std::move(drawer), true);
  }
}

}  // namespace nslice
