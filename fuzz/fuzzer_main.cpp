// libFuzzer's entry point for one target, chosen when the target is built (FUZZ_ENTRY).
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FUZZ_ENTRY(data, size);
}
