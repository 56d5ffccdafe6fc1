// The Wavefront OBJ model reader: vertex positions ("v") and faces ("f") of a text file; every
// other statement is ignored. Only a face's first three corners are used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/slicer/readers/reader/reader.hpp"
#include "app/status/status.hpp"

namespace obj {

class OBJ : public reader::Reader {
 public:
  explicit OBJ(std::shared_ptr<renderer::Engine> engine) : reader::Reader(std::move(engine)) {}

  // Box (from the "v" lines of exactly four fields) and layer count of Options.File.
  void Info() override;
  // Whole-file read into the engine's table. Faces whose corner references are not numbers,
  // not in 1 … (positions read so far), or that have fewer than three corners, and "v" lines with
  // fewer than three numbers, are skipped; one warning per file gives their count and the first
  // such line. Numbers are read without regard to the locale.
  slice::Tris& Parse(float startLevel, float endLevel) override;
  // Engine::SliceFile with file type `fileType` and this reader's Info.
  std::pair<bool, int64_t> SliceRender(const std::string& fileType) override;

  // Lines skipped by the last Parse.
  int64_t Skipped() const { return skipped_; }

 private:
  int64_t skipped_ = 0;
  // Counted by Info, to size the table before Parse fills it.
  uint64_t vertexLines_ = 0, faceLines_ = 0;
};

// Whole-file load for the vector export: a table read from `file` (finalised, not sorted).
[[nodiscard]] status::Result<slice::Tris> Load(const std::string& file);

}  // namespace obj
