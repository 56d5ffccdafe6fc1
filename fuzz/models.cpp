// Model files other than STL: the OBJ reader, the SVG and SLC layer stacks, the nslice archive and
// the polygon stream of its layers. Layer stacks run through the whole reader on a small screen,
// their layers taken in memory instead of written.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/slicer/readers/nslice/nslice.hpp"
#include "app/slicer/readers/obj/obj.hpp"
#include "app/slicer/readers/reader/testing.hpp"
#include "app/slicer/readers/slc/slc.hpp"
#include "app/slicer/readers/svg/svg.hpp"
#include "app/slicer/renderer/poly/poly.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_file.hpp"

namespace fuzz {

namespace {

// One output directory for the whole run (a reader may copy a preview there), emptied after
// each input and removed when the run ends.
const std::string& OutputDir() {
  static const std::string* dir = [] {
    std::string pattern =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
        "/fuzzmodelXXXXXX";
    auto* made = new std::string(mkdtemp(pattern.data()) ? pattern : std::string());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return made;
  }();
  return *dir;
}

// Runs reader R over the input as a job does (information pass, then every layer rendered),
// with the layers handed to a sink that keeps nothing.
template <typename R>
void RunStack(const uint8_t* data, size_t size, const std::string& type) {
  MemoryFile file(data, size);
  auto o = reader::testing::Job(file.path(), type, OutputDir());
  o->PWidth = 40;
  o->PHeight = 30;
  o->XPixelSize = o->YPixelSize = 1;
  const auto off = boundary::Boundaries{}.OffsetCalc3D(0, 1, 1, 30, 40, 0);
  o->XOffset = off.XOffset;
  o->YOffset = off.YOffset;
  auto engine = renderer::Engine::New(*o);
  if (!engine) return;
  (*engine)->SetLayerSink({[](int64_t, const img::Pixels&, const auto&) { return true; },
                           [](int64_t) {}, [](int64_t) {}});
  R reader(*engine);
  reader.Info();
  reader.Parse(0, 0);
  (void)reader.SliceRender(type);
  (*engine)->Gate().Wait();
  (*engine)->Finish();
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(OutputDir(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

int Obj(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  (void)obj::Load(file.path());
  return 0;
}

int Svg(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  (void)svg::Stream(file.path(), [](std::string_view name, const char** attributes) {
    if (name != "polygon") return true;
    for (const char** a = attributes; a[0] && a[1]; a += 2) {
      if (std::string_view(a[0]) == "points") svg::forEachPair(a[1], [](double, double) {});
    }
    return true;
  });
  return 0;
}

int Slc(const uint8_t* data, size_t size) {
  RunStack<slc::SLC>(data, size, "slc");
  return 0;
}

int Nslice(const uint8_t* data, size_t size) {
  RunStack<nslice::NSLICE>(data, size, "nslice");
  return 0;
}

int PolyStream(const uint8_t* data, size_t size) {
  (void)poly::DecodeArea({reinterpret_cast<const char*>(data), size});
  return 0;
}

}  // namespace fuzz
