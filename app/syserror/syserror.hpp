// System error numbers (errno) told in this program's own words: messages a user reads say what
// went wrong ("the disk is full"), not the C library's phrasing.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace syserror {

// What `err` means for this program's user: "the disk is full", "it does not exist", … Numbers
// without a text of their own answer "the system refused it (error N)".
std::string Explain(int err);

// The same for an error code of the operating system (std::filesystem and other system calls);
// codes of other kinds answer "the operation failed (error N)".
std::string Explain(const std::error_code& code);

// What a caught exception means for this program's user, never the library's own text: running
// out of memory, a system error (with the path a file system error names), a value that could not
// be read or was out of range, else "an unexpected internal fault".
std::string Describe(const std::exception& e);

}  // namespace syserror
