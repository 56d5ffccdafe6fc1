// Helpers for the codec's tests: PNG streams encoded into memory.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "app/png/encode.hpp"

namespace png::testing {

// A Writer that keeps every byte.
struct Bytes : Writer {
  std::vector<uint8_t> data;
  status::Result<> Write(std::span<const uint8_t> b) override {
    data.insert(data.end(), b.begin(), b.end());
    return {};
  }
};

// `image` as our encoder writes it at `level`.
inline std::vector<uint8_t> Encode(const RGBA& image, int level = DefaultCompression) {
  Bytes out;
  EXPECT_TRUE(Encoder{level}.Encode(out, image));
  return out.data;
}

}  // namespace png::testing
