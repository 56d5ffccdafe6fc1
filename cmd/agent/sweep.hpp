// Finished outputs kept in the temporary directory for the front end (plate directories of
// previews, archives and converted files it was answered) are swept by a later agent once they are
// old, so a day of slicing does not fill the disk. Each running agent lists what it kept in a
// roster file that it holds locked (flock) for its life, so no agent ever sweeps what a running one
// may still serve.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace agent {

class PlateRoster {
 public:
  // Creates and locks this agent's roster in `dir` ("lumenvat-kept-XXXXXX"). When it cannot be
  // made, Keep does nothing: this agent's outputs are then protected only by their age.
  explicit PlateRoster(const std::string& dir);
  ~PlateRoster();  // Remove: an agent that returns (one that could not listen) keeps nothing
  PlateRoster(const PlateRoster&) = delete;
  PlateRoster& operator=(const PlateRoster&) = delete;

  // Lists `path` as kept by this agent. Thread-safe.
  void Keep(const std::string& path);
  // For an agent that is ending: the roster goes; what it listed now counts by age alone.
  void Remove();

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
};

// Removes from `dir` the outputs this system keeps there ("slicer…" directories holding a
// plate.json, "prepared…" archives, converted files named by a number and their format; of this
// user, not marked unfinished) that were last changed
// more than `age` ago, unless a running agent's roster lists them; and the rosters of agents that
// have ended. An age of zero keeps everything. Answers the outputs removed.
std::vector<std::string> RemoveOldOutputs(const std::string& dir, std::chrono::seconds age);

}  // namespace agent
