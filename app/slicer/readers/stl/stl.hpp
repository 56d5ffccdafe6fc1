// The STL model reader, binary and ASCII (detected from the content): the information pass
// measures the model's bounding box, the parse pass fills the engine's triangle table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/slicer/readers/reader/reader.hpp"
#include "app/status/status.hpp"

namespace stl {

class STL : public reader::Reader {
 public:
  explicit STL(std::shared_ptr<renderer::Engine> engine) : reader::Reader(std::move(engine)) {}

  // Box and layer count of Options.File. A binary file whose size disagrees with its triangle
  // count is refused ("File is not binary STL file", the box stays inverted).
  void Info() override;
  // Whole-file read. A binary file holding fewer triangles than its count announces gives the
  // triangles it holds (logged); nothing is read or allocated beyond the file's data.
  slice::Tris& Parse(float startLevel, float endLevel) override;
  // Engine::SliceFile with file type `fileType` and this reader's Info.
  std::pair<bool, int64_t> SliceRender(const std::string& fileType) override;
};

// Format detection on the file's first bytes (up to 4101 of them): binary unless it starts with
// "solid" and the look-ahead (bytes 5 …, skipping the first 1000 of them when more than 1000
// are there) has no byte above 127.
bool isBinary(const uint8_t* head, size_t n);

// Whole-file load for the vector export: a table read from `file` (finalised, not sorted).
[[nodiscard]] status::Result<slice::Tris> Load(const std::string& file);

}  // namespace stl
