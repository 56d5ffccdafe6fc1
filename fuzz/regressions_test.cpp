// Replays every saved fuzz input (testdata/fuzz-regressions/<target>/*) and every seed
// (testdata/fuzz-seeds/<target>/*) through its target's entry function: inputs that once made
// a parser crash, hang or leak must stay harmless.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz.hpp"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, SavedInputsAreHarmless) {
  size_t replayed = 0;
  for (const Target& target : Targets()) {
    for (const char* kind : {"fuzz-regressions", "fuzz-seeds"}) {
      const fs::path dir = fs::path(TESTDATA_DIR) / kind / target.name;
      if (!fs::is_directory(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(target.entry(bytes.data(), bytes.size()), 0);
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 0u);  // the seeds at least
}

}  // namespace
}  // namespace fuzz
