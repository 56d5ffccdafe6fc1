/*
 * Checks the user texts for plain error numbers, for error codes of several categories and for
 * exceptions that are really thrown and caught. The first and last tests run tables of cases, and
 * both also check that the library's own wording does not come through. A SCOPED_TRACE names the
 * failing row.
 */
#include "app/syserror/syserror.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace syserror {
namespace {

TEST(SysError, SaysWhatWentWrongInOurWords) {
  struct Case {
    int err;
    const char* text;
  };
  // 123456 has no case in the switch, so it checks that the fallback text carries the number.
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
    // The left side is a std::string, so this compares characters and not pointers.
    EXPECT_NE(Explain(c.err), std::strerror(c.err));
  }
}

TEST(SysError, ErrorCodesOfTheSystemInOurWords) {
  EXPECT_EQ(Explain(std::make_error_code(std::errc::no_space_on_device)), "the disk is full");
  EXPECT_EQ(Explain(std::error_code(EACCES, std::system_category())),
            "this program is not allowed to use it");
  // Value 7 of the future category must not be looked up as an errno, so the general text with its
  // number is wanted.
  EXPECT_EQ(Explain(std::error_code(7, std::future_category())), "the operation failed (error 7)");
}

// Every kind of exception a caught fault can be is told without the library's text.
TEST(SysError, DescribesCaughtExceptionsInOurWords) {
  auto caught = [](auto&& thrower) -> std::string {
    try {
      thrower();
    } catch (const std::exception& e) {
      // EXPECT and not ASSERT: ASSERT leaves with a plain return, which does not compile in a
      // lambda that returns a string.
      EXPECT_EQ(Describe(e).find(e.what()), std::string::npos) << e.what();
      return Describe(e);
    }
    // This text equals no wanted one, so a thrower that throws nothing fails its row instead of
    // passing unnoticed.
    return "nothing thrown";
  };
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* text;
  };
  // Most rows provoke the real library error: 1e999 is beyond the largest double (about 1.8e308),
  // and reserving one element more than max_size() throws before memory is asked for.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "there is not enough memory"},
      {"filesystem_error",
       [] { (void)std::filesystem::file_size("/nonexistent-lumenvat/model.stl"); },
       "/nonexistent-lumenvat/model.stl: it does not exist"},
      {"system_error",
       [] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); },
       "this program is not allowed to use it"},
      {"no thread to be had",
       [] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
       "the system has no room for it now (too many threads or processes); try again"},
      {"stoi of a word", [] { (void)std::stoi("abc"); }, "a value could not be read"},
      {"stod out of range", [] { (void)std::stod("1e999"); },
       "a value is out of the range this program handles"},
      {"length_error", [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); },
       "a size is larger than this program can hold"},
      {"runtime_error", [] { throw std::runtime_error("basic_string::_M_create"); },
       "an unexpected internal fault; please report it with the log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caught(c.thrower), c.text);
  }
}

}  // namespace
}  // namespace syserror
