// The JSON records a printer host sends or a plate directory holds.
#include <string>
#include <string_view>
#include <vector>

#include "app/machine/machine.hpp"
#include "app/profile/profile.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_file.hpp"

namespace fuzz {

namespace {
template <typename T>
int DecodeRecord(const uint8_t* data, size_t size) {
  // A fresh value for each input, so nothing decoded earlier can influence this run and a crash
  // replays from its bytes alone.
  T value{};
  (void)jsonio::Decode(std::string_view(reinterpret_cast<const char*>(data), size), value);
  // A refused record is a normal outcome, so the decode status is dropped; the regression test
  // expects 0 for every input.
  return 0;
}
}  // namespace

int Machine(const uint8_t* data, size_t size) {
  return DecodeRecord<machine::Configuration>(data, size);
}
int Profile(const uint8_t* data, size_t size) {
  return DecodeRecord<profile::ProfilesStruct>(data, size);
}
int Plate(const uint8_t* data, size_t size) { return DecodeRecord<plate::PlateStruct>(data, size); }
int Options(const uint8_t* data, size_t size) { return DecodeRecord<format::Options>(data, size); }

int Settings(const uint8_t* data, size_t size) {
  // Loading goes by path, so the memory file must outlive both loads, which read the same bytes as
  // strings and then as floats.
  MemoryFile file(data, size);
  std::vector<std::string> printers;
  (void)setting::Load(file.path(), printers);
  std::vector<float> heights;
  (void)setting::Load(file.path(), heights);
  return 0;
}

}  // namespace fuzz
