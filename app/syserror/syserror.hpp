// System error numbers (errno) told in this program's own words: messages a user reads say what
// went wrong ("the disk is full"), not the C library's phrasing.
#pragma once

#include <string>

namespace syserror {

// What `err` means for this program's user: "the disk is full", "it does not exist", … Numbers
// without a text of their own answer "the system refused it (error N)".
std::string Explain(int err);

}  // namespace syserror
