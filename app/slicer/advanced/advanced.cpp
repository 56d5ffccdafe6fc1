#include "app/slicer/advanced/advanced.hpp"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/png/decode.hpp"
#include "app/png/png.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/syserror/syserror.hpp"

namespace advanced {

namespace {

// A source layer as RGBA pixels.
using Layer = png::RGBA;

// The layer at `path`, or nothing when it is missing or cannot be decoded. The renderer's own
// files take the codec's fast reader (a tenth of the general decoder's time at 3840 x 2400).
std::optional<Layer> loadLayer(const std::string& path) {
  auto file = png::ReadFile(path);
  if (!file) return std::nullopt;
  auto layer = png::DecodeLayer(*file);
  if (!layer) return std::nullopt;
  return std::move(*layer);
}

// Where the new pixel's red is brighter, it replaces the result's pixel (all four bytes). One
// 32-bit word a pixel, branch-free, so the compiler vectorises it.
void mergeBrighter(Layer& result, const Layer& next) {
  constexpr int kRedShift = std::endian::native == std::endian::little ? 0 : 24;
  uint8_t* out = result.Pix.data();
  const uint8_t* in = next.Pix.data();
  const size_t pixels = result.Pix.size() / 4;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t have, comes;
    std::memcpy(&have, out + 4 * i, 4);
    std::memcpy(&comes, in + 4 * i, 4);
    const bool brighter = ((comes >> kRedShift) & 0xff) > ((have >> kRedShift) & 0xff);
    have = brighter ? comes : have;
    std::memcpy(out + 4 * i, &have, 4);
  }
}

// True when every plate of `inner` is in `outer`.
bool contains(const std::vector<int64_t>& outer, const std::vector<int64_t>& inner) {
  return std::all_of(inner.begin(), inner.end(), [&](int64_t id) {
    return std::find(outer.begin(), outer.end(), id) != outer.end();
  });
}

// Counts this call's layer tasks, so the wait ends with our own tasks whatever other jobs keep
// running in the gate.
struct Batch {
  balance::Group gate;  // the combined plate's layers are one job's tasks
  std::mutex mu;
  std::condition_variable ended;
  int64_t pending = 0;
  std::vector<int64_t> failed;
};

bool runLayer(const std::string& directory, int64_t n, const Groups& groups,
              const std::map<int64_t, std::string>& dirs) {
  try {
    return generateCombinedLayer(directory, n, groups, dirs);
  } catch (const std::exception& e) {  // memory for screen-sized images can run out
    mlog::Add("Slicer", mlog::Error, "Advanced layer failed", n, syserror::Describe(e));
  } catch (...) {
    mlog::Add("Slicer", mlog::Error, "Advanced layer failed", n);
  }
  return false;
}

}  // namespace

PlateTimes getCureTimes(const std::vector<int64_t>& ids, const plate::PlatesStruct& plates,
                        const profile::ProfilesStruct& profiles) {
  PlateTimes t;
  for (int64_t id : ids) {
    std::shared_ptr<plate::PlateStruct> p = plates.Select(id);
    float cure = 0;
    for (const profile::Struct& f : profiles) {
      if (f.ProfileID == p->ProfileID) {
        cure = f.CureTime;
        break;
      }
    }
    t.cure[id] = cure;
    t.layers[id] = p->LayersCount;
    t.dirs[id] = p->Dir();
    const double value = cure;
    if (std::find(t.sorted.begin(), t.sorted.end(), value) == t.sorted.end()) {
      t.sorted.push_back(value);
    }
  }
  std::sort(t.sorted.begin(), t.sorted.end());
  return t;
}

Groups groupCureTimes(const std::map<int64_t, float>& cure, const std::vector<double>& sorted) {
  Groups groups;
  double previous = 0;
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    if (*it != previous) {
      const float least = static_cast<float>(*it);
      std::vector<int64_t> group;
      for (const auto& [id, time] : cure) {
        if (time >= least) group.push_back(id);
      }
      groups.push_back(std::move(group));
    }
    previous = *it;
  }
  return groups;
}

int64_t findMaxLayer(const std::map<int64_t, int64_t>& layers) {
  int64_t most = 0;
  for (const auto& [id, count] : layers) most = std::max(most, count);
  return most;
}

void diffCureTimes(std::vector<double>& sorted) {
  for (size_t s = sorted.size(); s-- > 1;) sorted[s] -= sorted[s - 1];
}

std::string layerName(int64_t n, size_t k, size_t groups) {
  if (k + 1 == groups) return std::to_string(n) + ".png";
  return std::to_string(n) + "-" + std::to_string(groups - k - 1) + ".png";
}

bool generateCombinedLayer(const std::string& directory, int64_t n, const Groups& groups,
                           const std::map<int64_t, std::string>& dirs) {
  bool written = true;
  // Groups grow from the longest cure time down, each holding the one before. The merge takes
  // its sources in any order, so a group starts from the previous group's result and reads only
  // the plates it adds: every source image is read once per layer.
  std::optional<Layer> result;
  for (size_t k = 0; k < groups.size(); ++k) {
    std::vector<int64_t> sources = groups[k];
    if (k > 0 && contains(groups[k], groups[k - 1])) {
      std::erase_if(sources, [&](int64_t id) {
        return std::find(groups[k - 1].begin(), groups[k - 1].end(), id) != groups[k - 1].end();
      });
    } else {
      result.reset();
    }
    for (int64_t id : sources) {
      auto dir = dirs.find(id);
      if (dir == dirs.end()) continue;
      const std::string source = dir->second + "/" + std::to_string(n) + ".png";
      std::optional<Layer> image = loadLayer(source);
      if (!image) continue;
      if (!result) {
        result = std::move(image);
      } else if (image->Width != result->Width || image->Height != result->Height) {
        // Plates of one printer share its screen; another size would read past the image.
        mlog::Add("Slicer", mlog::Warning, "Layer image size differs, skipped", source);
      } else {
        mergeBrighter(*result, *image);
      }
    }
    const std::string path = directory + "/" + layerName(n, k, groups.size());
    if (!result) {
      mlog::Add("Slicer", mlog::Warning, "All source layers not available for layer", path);
      continue;
    }
    png::View view(*result);
    view.Slot = uint32_t(n);
    if (auto saved = img::SaveToPngFile(path, view); !saved) {
      mlog::Add("Slicer", mlog::Error, "Advanced layer", path, "not written:", saved.error());
      written = false;
      continue;
    }
    mlog::Add("Slicer", mlog::Warning, "Advanced layer", path, "has been generated");
  }
  return written;
}

std::vector<int64_t> generateCombinedLayers(const std::string& directory, const Groups& groups,
                                            int64_t count,
                                            const std::map<int64_t, std::string>& dirs) {
  auto batch = std::make_shared<Batch>();
  // The tasks may outlive nothing of ours: they share the inputs' copies with the batch.
  auto shared =
      std::make_shared<const std::tuple<std::string, Groups, std::map<int64_t, std::string>>>(
          directory, groups, dirs);
  auto task = [batch, shared](int64_t n) {
    const auto& [dir, g, d] = *shared;
    const bool ok = runLayer(dir, n, g, d);
    batch->gate.Remove();
    std::lock_guard lock(batch->mu);
    if (!ok) batch->failed.push_back(n);
    --batch->pending;
    batch->ended.notify_all();
  };
  for (int64_t n = 1; n <= count; ++n) {
    batch->gate.Add();
    {
      std::lock_guard lock(batch->mu);
      ++batch->pending;
    }
    try {
      std::thread(task, n).detach();
    } catch (const std::system_error&) {
      task(n);  // no thread to be had: do the layer here
    }
  }
  std::unique_lock lock(batch->mu);
  batch->ended.wait(lock, [&] { return batch->pending == 0; });
  std::sort(batch->failed.begin(), batch->failed.end());
  return batch->failed;
}

status::Result<> GenerateAdvancedPlateLocally(plate::PlateStruct& combined,
                                              const std::vector<int64_t>& ids,
                                              int64_t defaultProfile,
                                              const plate::PlatesStruct& plates,
                                              const profile::ProfilesStruct& profiles) {
  PlateTimes t = getCureTimes(ids, plates, profiles);
  const Groups groups = groupCureTimes(t.cure, t.sorted);
  const int64_t count = findMaxLayer(t.layers);
  combined.LayersCount = count;
  combined.Path = "Advanced Plate " + std::to_string(count);
  combined.ProfileID = defaultProfile;
  diffCureTimes(t.sorted);
  combined.CureTimes = t.sorted;
  mlog::Add("Slicer", mlog::Warning, "Start generating advanced plate", groups);

  std::vector<int64_t> failed = generateCombinedLayers(combined.Dir(), groups, count, t.dirs);
  if (!failed.empty()) {
    std::string list;
    for (int64_t n : failed) list += (list.empty() ? "" : ", ") + std::to_string(n);
    return status::Fail("Advanced layers not written: " + list);
  }
  combined.Processed = true;
  return {};
}

}  // namespace advanced
