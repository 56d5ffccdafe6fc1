// Outputs in the temporary directory marked unfinished in a way that outlives a killed agent:
// beside each output "<output>.unfinished", a file the writing process holds locked (flock) until
// the output is complete. A lock dies with its process, so a later agent can tell an output whose
// writer is gone from one that another running agent still writes.
#pragma once

#include <string>
#include <vector>

namespace agent {

class UnfinishedMark {
 public:
  // Creates and locks the mark of `path`. When the mark cannot be made the answer is empty: the
  // output is then only removed by this agent's own ending.
  static UnfinishedMark Make(const std::string& path);
  UnfinishedMark() = default;
  UnfinishedMark(UnfinishedMark&& other) noexcept;
  UnfinishedMark& operator=(UnfinishedMark&& other) noexcept;
  UnfinishedMark(const UnfinishedMark&) = delete;
  UnfinishedMark& operator=(const UnfinishedMark&) = delete;
  ~UnfinishedMark() { Clear(); }

  // Removes the mark (still locked, so no other agent can take the output for abandoned while it
  // goes): the output is complete, or gone.
  void Clear();

 private:
  std::string mark_;
  int fd_ = -1;
};

// Removes the output at `path` (a plate directory or an archive, whole) and, first, the working
// copies a ZIP writer keeps beside an archive while it writes it ("<path>.XXXXXX", regular files
// of this user): a writer that finishes meanwhile then finds its copy gone instead of putting
// the archive back, and one ended in the middle leaves no copy behind.
void RemoveOutput(const std::string& path);

// Removes from `dir` the outputs this system makes there (names starting with "slicer",
// "prepared", "export" or "uvj", and converted files named by a number and their format; owned
// by this user) that are marked unfinished by a mark no live process holds, then their marks. Outputs without a mark and those of running agents stay.
// Answers the outputs removed.
std::vector<std::string> RemoveAbandoned(const std::string& dir);

}  // namespace agent
