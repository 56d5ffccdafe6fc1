// Multi-profile plates: combines plates sliced with different profiles (and so different cure
// times) into one plate with several images per layer, exposed one after another for the extra
// time that the models still in them need.
//
// The source plates and the profiles are parameters, never agent-wide state: each request
// passes its own plate list and profile list, so the plates of an earlier or a concurrent request
// (numbered 2 … N + 1 just the same) can never be found in place of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/profile/profile.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/status/status.hpp"

namespace advanced {

// Plate numbers per exposure group; group 0 holds the plates with the longest cure time, the last
// group every plate that has a cure time.
using Groups = std::vector<std::vector<int64_t>>;

// What the combination needs to know about each source plate.
struct PlateTimes {
  std::map<int64_t, float> cure;        // plate → its profile's CureTime (0 without profile)
  std::vector<double> sorted;           // distinct cure times, ascending
  std::map<int64_t, int64_t> layers;    // plate → LayersCount
  std::map<int64_t, std::string> dirs;  // plate → its directory
};

// Combines the plates `ids` (selected from `plates`, their profiles looked up in `profiles`) into
// `combined`, whose CustomDir must name an existing directory. Fills LayersCount, Path
// ("Advanced Plate <count>"), ProfileID (= defaultProfile) and CureTimes (steps), and writes
// n.png and n-s.png for every layer n. Processed is set when every combined image that had
// sources was written; otherwise it stays false and the error names the layers whose images
// could not be written. Blocks until every layer's task has ended; layers run as render-engine
// worker-gate tasks.
[[nodiscard]] status::Result<> GenerateAdvancedPlateLocally(
    plate::PlateStruct& combined, const std::vector<int64_t>& ids, int64_t defaultProfile,
    const plate::PlatesStruct& plates, const profile::ProfilesStruct& profiles);

// The steps, exposed for tests.

// Per plate in `ids` order: its cure time, layer count and directory; distinct cure times sorted.
PlateTimes getCureTimes(const std::vector<int64_t>& ids, const plate::PlatesStruct& plates,
                        const profile::ProfilesStruct& profiles);
// One group per distinct cure time from the largest down, holding every plate (ascending number)
// whose cure time is at least that value in single precision; a largest value of 0 starts none.
Groups groupCureTimes(const std::map<int64_t, float>& cure, const std::vector<double>& sorted);
// The largest layer count, 0 for none.
int64_t findMaxLayer(const std::map<int64_t, int64_t>& layers);
// Sorted cure times into exposure steps, in place: entry 0 stays, entry s becomes s − (s − 1).
void diffCureTimes(std::vector<double>& sorted);
// The file name of group k of `groups` for layer n: "n.png" for the last group, else
// "n-<G − k − 1>.png".
std::string layerName(int64_t n, size_t k, size_t groups);
// Runs generateCombinedLayer for layers 1 … count through the worker gate and waits for them;
// answers the layers whose images could not all be written (empty when all were).
std::vector<int64_t> generateCombinedLayers(const std::string& directory, const Groups& groups,
                                            int64_t count,
                                            const std::map<int64_t, std::string>& dirs);
// Merges, per group, the group's source images of layer n (brighter red wins, all four bytes
// taken) into `directory`. Sources that are missing, undecodable or of another size than the
// first image found are skipped. A group that holds the previous one starts from its result, so
// each source is read once. False when an image could not be written.
bool generateCombinedLayer(const std::string& directory, int64_t n, const Groups& groups,
                           const std::map<int64_t, std::string>& dirs);

}  // namespace advanced
