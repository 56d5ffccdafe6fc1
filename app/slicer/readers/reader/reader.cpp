/*
 * Passes the job controls on to the engine's options and loads a mesh outside a job by running a
 * reader's Parse over an engine of its own.
 */
#include "app/slicer/readers/reader/reader.hpp"

#include "app/slicer/renderer/engine.hpp"

namespace reader {

const std::string& Reader::FilePath() const { return engine_->Options().FilePath(); }
bool Reader::IsKilled() const { return engine_->Options().IsKilled(); }
void Reader::Kill() { engine_->Options().Kill(); }
void Reader::Pause() { engine_->Options().Pause(); }
void Reader::Resume() { engine_->Options().Resume(); }

status::Result<slice::Tris> LoadMesh(const std::string& file, const MakeReader& make) {
  format::Options o;
  o.File = file;
  o.XPixelSize = o.YPixelSize = 1;
  auto engine = renderer::Engine::New(o);
  if (!engine) return std::unexpected(engine.error());
  std::unique_ptr<slicerInterface> reader = make(*engine);
  // Moved out because the table belongs to the engine, which is released on return.
  return std::move(reader->Parse(-3.4028235e38f, 3.4028235e38f));
}

}  // namespace reader
