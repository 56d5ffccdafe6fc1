// The model reader contract (`slicerInterface`) that the job driver drives every reader through,
// and `Reader`, the base every reader builds on: it holds the job's render engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/slicer/slice/slice.hpp"
#include "app/status/status.hpp"

namespace renderer {
class Engine;  // the render engine a reader fills and drives
}

namespace reader {

class slicerInterface {
 public:
  virtual ~slicerInterface() = default;

  // The model file's path.
  virtual const std::string& FilePath() const = 0;
  virtual bool IsKilled() const = 0;
  // Cancels the job; returns once its engine stopped running.
  virtual void Kill() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Information pass: sets Options.Boundary to a fresh box, widened by the file's geometry
  // where the format has any, and updates Options.LayerCount. Problems are logged.
  virtual void Info() = 0;
  // Parse pass: reads the whole model into the engine's triangle table, finalised but not
  // sorted (the bounds are not used). Problems are logged; the table holds what could be read.
  virtual slice::Tris& Parse(float startLevel, float endLevel) = 0;
  // Slices and renders every layer through the engine; (ok, layer count) as Engine::SliceFile.
  virtual std::pair<bool, int64_t> SliceRender(const std::string& fileType) = 0;
};

// Forwards the job controls to the engine's options.
class Reader : public slicerInterface {
 public:
  explicit Reader(std::shared_ptr<renderer::Engine> engine) : engine_(std::move(engine)) {}

  const std::string& FilePath() const override;
  bool IsKilled() const override;
  void Kill() override;
  void Pause() override;
  void Resume() override;

  renderer::Engine& Engine() const { return *engine_; }

 protected:
  std::shared_ptr<renderer::Engine> engine_;
};

// Reads a whole mesh file with the reader `make` builds over a fresh engine into a triangle
// table, outside any slice job (vector export, benchmarks): pixel sizes of 1, every height kept.
using MakeReader =
    std::function<std::unique_ptr<slicerInterface>(std::shared_ptr<renderer::Engine>)>;
[[nodiscard]] status::Result<slice::Tris> LoadMesh(const std::string& file, const MakeReader& make);

}  // namespace reader
