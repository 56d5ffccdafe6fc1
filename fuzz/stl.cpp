// Model files: the STL reader, binary and ASCII.
#include "app/slicer/readers/stl/stl.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_file.hpp"

namespace fuzz {

int Stl(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  (void)stl::Load(file.path());
  return 0;
}

}  // namespace fuzz
