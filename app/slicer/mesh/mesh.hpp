// The model of one slice job: the job's options record joined to its triangle table, which the
// render engine and every model reader work on.
#pragma once

#include "app/slicer/format/format.hpp"
#include "app/slicer/slice/slice.hpp"

namespace mesh {

// Owns the triangle table; the options belong to the job and must outlive the mesh.
class Mesh {
 public:
  explicit Mesh(format::Options& options) : options_(&options) {}

  format::Options& Options() const { return *options_; }

  // Filled by one reader, then finalised and sorted; read-only while layers are sliced.
  slice::Tris Tris;

 private:
  format::Options* options_;
};

}  // namespace mesh
