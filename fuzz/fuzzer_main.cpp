// libFuzzer's entry point for one target, chosen when the target is built (FUZZ_ENTRY).
#include <string>

#include "app/mlog/mlog.hpp"
#include "fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parsers log what they read; echoed to standard error it would drown the fuzzer's output.
  mlog::Log.SetEchoForTest([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::FUZZ_ENTRY(data, size);
}
