#include "tests/support/stl_fixture.hpp"

#include <cstdint>
#include <fstream>

namespace testsupport {

void WriteBoxStl(const std::filesystem::path& path, float x0, float y0, float x1, float y1,
                 float z1) {
  const float v[8][3] = {{x0, y0, 0},  {x1, y0, 0},  {x1, y1, 0},  {x0, y1, 0},
                         {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  uint32_t count = 12;
  out.write(reinterpret_cast<const char*>(&count), 4);
  for (const auto& t : f) {
    float normal[3] = {0, 0, 0};
    out.write(reinterpret_cast<const char*>(normal), 12);
    for (int i : t) out.write(reinterpret_cast<const char*>(v[i]), 12);
    uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}

}  // namespace testsupport
