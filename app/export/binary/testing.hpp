// A check of field tables for the format packages' tests (GoogleTest); included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app/export/binary/binary.hpp"

namespace binary::testing {

// Bytes of a record read through the table and written back through it come out the same but
// for the reserved ones, which come out as zeros: every field has a member of its own, and the
// writer and the reader agree on every offset.
template <typename R>
void ExpectRoundTrip(Table<R> table) {
  const uint32_t size = SizeOf(table);
  std::string bytes(size, '\0'), want(size, '\0');
  uint32_t at = 0;
  for (const Field<R>& f : table) {
    for (uint32_t k = 0; k < f.Size; ++k, ++at) {
      // No byte of 0x7F or more, so no float field holds a NaN.
      bytes[at] = char(1 + at % 0x70);
      if (f.Put) want[at] = bytes[at];
    }
  }
  View v(bytes);
  R r{};
  Get(table, v, 0, r);
  EXPECT_TRUE(v.Ok());
  Bytes out;
  Put(table, r, out);
  EXPECT_EQ(out.Str(), want);
}

}  // namespace binary::testing
