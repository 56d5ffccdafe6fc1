#include "app/slicer/renderer/infill/workers.hpp"

#include <chrono>
#include <filesystem>

#include "app/img/img.hpp"

namespace infill {

std::string layerPath(const Settings& s, int64_t n) {
  return s.Dir + "/" + std::to_string(n) + ".png";
}

// WaitFor's limit (about 100 s), but a kill ends the wait: a killed renderer writes no more
// layers, and the job must not hang here for minutes. Once the renderer has ended, a missing file
// will not come either. Checks are 20 ms apart: the step follows the renderer closely.
bool waitFor(const std::string& path, const Infill& job, const std::atomic<bool>* stop) {
  for (int i = 1; !job.Killed() && !(stop && *stop); ++i) {
    // Read before the check: a file written before the renderer ended counts.
    const bool rendered = job.RenderingEnded();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    if (rendered) {
      mlog::Add("Infill", mlog::Error, "Layer not rendered", path);
      return false;
    }
    if (i >= 5000) {
      mlog::Add("Image", mlog::Error, "Break wait limit");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<Layer> readLayer(const Settings& s, int64_t n) {
  auto layer = ReadLayerBox(layerPath(s, n), s.PWidth, s.PHeight,
                            {s.BlankColor.R, s.BlankColor.G, s.BlankColor.B});
  if (!layer) {
    mlog::Add("Infill", mlog::Error, "Error reading layer", n, layer.error());
    return std::nullopt;
  }
  return std::move(*layer);
}

bool masked(const Settings& s) { return corrections::Masked(s.Corrections); }

bool corrects(const Settings& s, int64_t n) { return corrections::Changes(s.Corrections, n); }

bool writeBox(const Settings& s, int64_t n, const Layer& layer, bool withMask) {
  // Only the box can differ from the background: the encoder writes the rest from the colour.
  const Box& b = layer.Content;
  png::View view({layer.Pix.data(), layer.Pix.size()}, s.PWidth, s.PHeight);
  view.Content = png::Box{b.X0, b.Y0, b.X1, b.Y1};
  view.Background = layer.Background;
  view.ContentOnly = true;
  view.Slot = uint32_t(n);
  if (withMask) view.Mask = *s.Corrections.Mask;
  auto saved = img::SaveToPngFile(layerPath(s, n), view);
  if (!saved) mlog::Add("Infill", mlog::Error, "Error saving layer", n, saved.error());
  return bool(saved);
}

void saveLayer(const Settings& s, int64_t n, const Layer& layer) {
  const auto& bg = layer.Background;
  // The mask scales colours: on a black background only the box can change.
  if (!corrections::ChangesWhole(s.Corrections, n) &&
      (!masked(s) || (bg[0] == 0 && bg[1] == 0 && bg[2] == 0))) {
    writeBox(s, n, layer, masked(s) && !layer.Masked);
    return;
  }
  img::Pixels pixels = layer.Full();
  corrections::Apply(s.Corrections, n, pixels, std::nullopt, bg, layer.Masked);
  png::View view({pixels.data(), pixels.size()}, s.PWidth, s.PHeight);
  view.Slot = uint32_t(n);
  auto saved = img::SaveToPngFile(layerPath(s, n), view);
  if (!saved) mlog::Add("Infill", mlog::Error, "Error saving layer", n, saved.error());
}

}  // namespace infill
