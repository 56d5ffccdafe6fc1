// Outputs in the temporary directory that their writer left unfinished: each output is marked
// while it is written (outfile::UnfinishedMark, a locked "<output>.unfinished" that dies with its
// process), so a later agent can tell an output whose writer is gone from one that another
// running agent still writes.
#pragma once

#include <string>
#include <vector>

#include "app/outfile/outfile.hpp"

namespace agent {

// Removes the output at `path` (a plate directory or an archive, whole) and, first, the working
// copies a ZIP writer keeps beside an archive while it writes it ("<path>.XXXXXX", regular files
// of this user): a writer that finishes meanwhile then finds its copy gone instead of putting
// the archive back, and one ended in the middle leaves no copy behind.
void RemoveOutput(const std::string& path);

// Removes from `dir` the outputs this system makes there (names starting with "slicer",
// "prepared", "export" or "uvj", and converted files named by a number and their format; owned
// by this user) that are marked unfinished by a mark no live process holds, then their marks.
// Outputs without a mark and those of running agents stay. Answers the outputs removed.
std::vector<std::string> RemoveAbandoned(const std::string& dir);

}  // namespace agent
