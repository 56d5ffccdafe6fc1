#include "app/syserror/syserror.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace syserror {
namespace {

TEST(SysError, SaysWhatWentWrongInOurWords) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ENOSPC, "the disk is full"},
      {ENOENT, "it does not exist"},
      {EACCES, "this program is not allowed to use it"},
      {EMFILE, "too many files are open"},
      {EADDRINUSE, "the address is in use by another program"},
      {123456, "the system refused it (error 123456)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(Explain(c.err), c.text);
    EXPECT_NE(Explain(c.err), std::strerror(c.err));
  }
}

}  // namespace
}  // namespace syserror
