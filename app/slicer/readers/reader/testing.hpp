// For the readers' tests: a small job on a 400 × 300 screen of 0.1 mm pixels and the job
// driver's part of running a reader (information pass, parse, slice and render, wait).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/slicer/format/format.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace reader::testing {

// Model origin at the screen centre, 100 µm layers, anti-aliasing within the layer off so that
// pixels are either solid or blank.
inline std::unique_ptr<format::Options> Job(const std::string& file, const std::string& type,
                                            const std::string& out) {
  distortion::Calc(0, 0, 0, 0, 0);
  auto o = std::make_unique<format::Options>();
  o->File = file;
  o->Type = type;
  o->OutputPath = out;
  o->PWidth = 400;
  o->PHeight = 300;
  o->XRes = o->YRes = 100;
  o->XPixelSize = o->YPixelSize = 0.1;
  o->Thickness = 100;
  o->FillColor = {255, 255, 255, 255};
  o->BlankColor = {0, 0, 0, 255};
  const auto off = boundary::Boundaries{}.OffsetCalc3D(0, 0.1, 0.1, 300, 400, 0);
  o->XOffset = off.XOffset;
  o->YOffset = off.YOffset;
  return o;
}

// Runs reader type R over `o` as the job driver does, up to every render task's end.
template <typename R>
std::pair<bool, int64_t> Run(format::Options& o, const std::string& fileType) {
  auto engine = *renderer::Engine::New(o);
  R reader(engine);
  reader.Info();
  reader.Parse(0, 0).SortByZ();
  auto result = reader.SliceRender(fileType);
  engine->Gate().Wait();
  engine->Finish();
  if (o.DFile) (void)o.DFile->Close();
  return result;
}

}  // namespace reader::testing
