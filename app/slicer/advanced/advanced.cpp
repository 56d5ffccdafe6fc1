#include "app/slicer/advanced/advanced.hpp"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/img/img.hpp"
#include "app/slicer/renderer/img/png/png.hpp"

namespace advanced {

namespace {

std::optional<png::RGBA> loadLayer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto image = png::Decode(bytes);
  if (!image) return std::nullopt;
  return std::move(*image);
}

// Where the new pixel's red is brighter, it replaces the result's pixel (all four bytes).
void mergeBrighter(png::RGBA& result, const png::RGBA& next) {
  uint8_t* out = result.Pix.data();
  const uint8_t* in = next.Pix.data();
  const size_t bytes = result.Pix.size();
  for (size_t i = 0; i < bytes; i += 4) {
    if (in[i] > out[i]) std::copy_n(in + i, 4, out + i);
  }
}

// Counts this call's layer tasks, so the wait ends with our own tasks whatever other jobs keep
// running in the gate.
struct Batch {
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
    mlog::Add("Slicer", mlog::Error, "Advanced layer failed", n, e.what());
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
  for (size_t k = 0; k < groups.size(); ++k) {
    std::optional<png::RGBA> result;
    for (int64_t id : groups[k]) {
      auto dir = dirs.find(id);
      if (dir == dirs.end()) continue;
      const std::string source = dir->second + "/" + std::to_string(n) + ".png";
      std::optional<png::RGBA> image = loadLayer(source);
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
    if (auto saved = img::SaveToPngFile(path, *result); !saved) {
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
    balance::WorkerRemove();
    std::lock_guard lock(batch->mu);
    if (!ok) batch->failed.push_back(n);
    --batch->pending;
    batch->ended.notify_all();
  };
  for (int64_t n = 1; n <= count; ++n) {
    balance::WorkerAdd();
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
  // No reset of the gate's count here: every admission above was matched by its removal, and a
  // concurrent job's render tasks may still hold slots that a reset would forget.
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
