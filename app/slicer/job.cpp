#include "app/slicer/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "app/compress/compress.hpp"
#include "app/fit/fit.hpp"
#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/readers/nslice/nslice.hpp"
#include "app/slicer/readers/obj/obj.hpp"
#include "app/slicer/readers/slc/slc.hpp"
#include "app/slicer/readers/source/source.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/readers/svg/svg.hpp"
#include "app/slicer/renderer/area/area.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "app/slicer/renderer/progress.hpp"
#include "app/syserror/syserror.hpp"
#include "app/threed/preview/preview.hpp"

namespace slicer {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The layers in 1 … layers whose image is not in the plate directory.
std::vector<int64_t> MissingLayers(const std::string& dir, int64_t layers) {
  std::vector<int64_t> missing;
  std::error_code ec;
  for (int64_t n = 1; n <= layers; ++n) {
    if (!std::filesystem::exists(dir + "/" + std::to_string(n) + ".png", ec)) missing.push_back(n);
  }
  return missing;
}

// A model placed partly or wholly beyond the screen loses what lies there; the layers that
// reach out are listed as faulty by their drawers, and this says why, once per job. Layer
// stacks (SVG, SLC, nslice) are placed as drawn, so only meshes are measured here.
void warnOffScreen(const format::Options& o) {
  if (o.ExportType != 0 || !o.Boundary || (Upper(o.Type) != "STL" && Upper(o.Type) != "OBJ"))
    return;
  const boundary::Boundaries& b = *o.Boundary;
  if (!(b.Xmax >= b.Xmin && b.Ymax >= b.Ymin)) return;  // nothing was read
  const auto at = b.OnScreen({o.XOffset, o.YOffset}, o.XPixelSize, o.YPixelSize, o.ImageRotate);
  const float w = float(o.PWidth), h = float(o.PHeight);
  if (at.X0 >= 0 && at.Y0 >= 0 && at.X1 <= w && at.Y1 <= h) return;
  const fit::Outside out = fit::Check(b, {o.XOffset, o.YOffset}, o.ImageRotate, 0,
                                      {o.PWidth, o.PHeight, o.XPixelSize, o.YPixelSize, 0});
  const std::string sides = fit::Sides(out);
  char text[480];
  std::snprintf(text, sizeof text,
                "the model (x %.2f to %.2f mm, y %.2f to %.2f mm) lands at pixels %.0f,%.0f to "
                "%.0f,%.0f, beyond the %lldx%lld screen%s%s; what lies outside is cut off: move "
                "or scale the model to fit the build plate",
                double(b.Xmin), double(b.Xmax), double(b.Ymin), double(b.Ymax), double(at.X0),
                double(at.Y0), double(at.X1), double(at.Y1), static_cast<long long>(o.PWidth),
                static_cast<long long>(o.PHeight), sides.empty() ? "" : ": it reaches ",
                sides.c_str());
  mlog::Add("Slicer", mlog::Warning, "Model does not fit on the screen:", text);
}

// The job's hollowing task. It follows the renderer layer by layer and writes layers, so the job
// is not done before it is: the driver joins it, and a job left by a fault stops it first.
class HatchingTask {
 public:
  HatchingTask() = default;
  HatchingTask(const HatchingTask&) = delete;
  HatchingTask& operator=(const HatchingTask&) = delete;
  ~HatchingTask() {
    if (!thread_.joinable()) return;
    worker_->Kill();
    thread_.join();
  }

  // `handoff` may be null: the step then reads the layer files.
  void Start(std::shared_ptr<infill::Infill> worker, infill::Settings settings,
             std::shared_ptr<infill::Handoff> handoff, std::shared_ptr<balance::Group> gate) {
    worker_ = std::move(worker);
    thread_ = std::thread([w = worker_, settings = std::move(settings), handoff, gate] {
      w->Process(settings, infill::EngineGate(gate), handoff.get());
    });
  }
  // Called once every render task has ended; returns when the last rewritten layer is written.
  void Finish() {
    if (!thread_.joinable()) return;
    worker_->EndRendering();
    thread_.join();
  }

 private:
  std::shared_ptr<infill::Infill> worker_;
  std::thread thread_;
};

// Hands the engine's finished layers to the hatching step in memory (the step writes them). The
// render tasks may outlive the driver's frame on a fault, so they share the hand-off.
std::shared_ptr<infill::Handoff> handLayersOver(renderer::Engine& engine, format::Options& o) {
  auto handoff = std::make_shared<infill::Handoff>();
  const int64_t w = o.PWidth, h = o.PHeight;
  const std::array<uint8_t, 3> blank{o.BlankColor.R, o.BlankColor.G, o.BlankColor.B};
  // The mask goes on while the pixels are still in cache, when hatching can take it so.
  std::span<const uint8_t> mask;
  if (infill::MaskOnHandoff(infill::FromOptions(o, o.OutputPath))) mask = o.Mask;
  renderer::LayerSink sink;
  sink.Take = [handoff, w, h, blank, mask](int64_t n, const img::Pixels& pixels,
                                           const std::optional<png::Box>& content) {
    std::optional<infill::Box> box;
    if (content) box = infill::Box{content->X0, content->Y0, content->X1, content->Y1};
    return handoff->Offer(n, infill::LayerOf(pixels, w, h, blank, box, mask));
  };
  sink.Ended = [handoff](int64_t n) { handoff->Ended(n); };
  sink.Throttle = [handoff, &o](int64_t n) { handoff->WaitRoom(n, [&o] { return o.IsKilled(); }); };
  engine.SetLayerSink(std::move(sink));
  return handoff;
}

// The job's worker gate: its engine's; a reader without an engine shares one process-wide group.
// Model types read as a triangle mesh; the others are layer stacks drawn without one.
bool MeshType(const std::string& type) { return type == "stl" || type == "obj"; }

// Whether the job's reader holds a mesh with no triangle (after it has read the model).
bool NoTriangles(SliceStruct& s, const format::Options& o) {
  auto* reader = dynamic_cast<reader::Reader*>(s.Slicer.get());
  return MeshType(o.Type) && reader && reader->Engine().Tris().Len() == 0;
}

std::shared_ptr<balance::Group> gateOf(reader::slicerInterface& reader) {
  if (auto* r = dynamic_cast<reader::Reader*>(&reader)) return r->Engine().SharedGate();
  static const auto kOwn = std::make_shared<balance::Group>();
  return kOwn;
}

std::pair<bool, int64_t> process(SliceStruct& s, const std::shared_ptr<format::Options>& op) {
  format::Options& o = *op;
  if (o.LayerCount == 0) {
    auto [count, box] = source::Info(o.File, "." + o.Type, o.Thickness);
    o.LayerCount = count;
    o.Boundary = box;
  }
  if (auto verified = o.Verify(); !verified && o.ExportType == 0) {
    mlog::Add("Slicer", mlog::Warning, "Settings are not correct", verified.error());
  }
  if (!SetSlicer(s, op)) return {false, 0};
  mlog::Add("Slicer", mlog::Warning, "Local slicing has been started.");
  o.SplitProcessing = 0;

  reader::slicerInterface& reader = *s.Slicer;
  slice::Tris& tris = reader.Parse(0, 0);
  if (MeshType(o.Type) && tris.Len() == 0) {
    // Vertices alone give an extent, but without a face in range there is nothing to draw.
    mlog::Add("Slicer", mlog::Error, "No triangles could be read from", o.File);
    return {false, 0};
  }
  tris.SortByZ();
  warnOffScreen(o);
  const std::shared_ptr<balance::Group> gate = gateOf(reader);
  gate->Add();
  std::thread([op, &tris, gate] {
    generate3DPreview(*op, tris);
    gate->Remove();
  }).detach();

  HatchingTask hatching;
  if (o.Hatching != 0 && o.ExportType == 0) {
    s.infill = std::make_shared<infill::Infill>();
    // Layers with extra images (multi-cure copies) keep going through their files.
    std::shared_ptr<infill::Handoff> handoff;
    auto* rendering = dynamic_cast<reader::Reader*>(&reader);
    if (rendering && o.MC.Count < 2) handoff = handLayersOver(rendering->Engine(), o);
    hatching.Start(s.infill, infill::FromOptions(o, o.OutputPath), std::move(handoff), gate);
  }
  if (o.ExportType == 0) {
    distortion::Calc(int(o.PWidth), int(o.PHeight), double(o.BarrelX), double(o.BarrelY),
                     o.BarrelFactor);
  }

  auto [ok, layers] = reader.SliceRender(Upper(o.Type));
  // A killed renderer writes no more layers: hatching must not wait for them.
  if (reader.IsKilled() && s.infill) s.infill->Kill();
  gate->Wait();  // every render task of this job has ended (and the preview)
  hatching.Finish();
  gate->Wait();
  if (auto* r = dynamic_cast<reader::Reader*>(&reader)) r->Engine().Finish();

  if (reader.IsKilled()) {
    if (s.Area) s.Area->Kill = true;
    if (s.infill) s.infill->Kill();
  }
  if (o.ExportType == 1 && o.DFile) {
    if (auto added = o.DFile->AddJSON("options.json", o); !added) {
      mlog::Add("Slicer", mlog::Error, "Encoding error on NSLICER", added.error());
    }
    if (auto closed = o.DFile->Close(); !closed) {
      mlog::Add("Slicer", mlog::Error, "Compression error on NSLICER", closed.error());
    }
  }
  return {ok, layers};
}

}  // namespace

std::string TooManyLayers(int64_t count, double thicknessMicrons) {
  char thickness[32];
  std::snprintf(thickness, sizeof thickness, "%g", thicknessMicrons);
  return "the job would make " + std::to_string(count) + " layers of " + thickness +
         " µm, more than the " + std::to_string(kMaxLayers) +
         " any print needs; check the layer thickness and the model's height";
}

bool SetSlicer(SliceStruct& s, const std::shared_ptr<format::Options>& o) {
  if (o->LayerCount <= 0 || o->LayerCount > kMaxLayers) {
    mlog::Add("Slicer", mlog::Error, "Number of layers is invalid", o->LayerCount);
    return false;
  }
  auto engine = renderer::Engine::New(*o);
  if (!engine) {
    mlog::Add("Slicer", mlog::Error, "Cannot process file", engine.error());
    return false;
  }
  auto table = std::make_shared<area::AreaStruct>();
  table->path = o->OutputPath;
  table->PlateID = o->PlateID;
  table->Layers.resize(static_cast<size_t>(o->LayerCount));
  s.SetLayerCount(std::shared_ptr<int64_t>(o, &o->LayerCount));
  o->Area = table;
  s.Area = table;

  std::unique_ptr<reader::slicerInterface> reader;
  if (o->Type == "slc") reader = std::make_unique<slc::SLC>(*engine);
  if (o->Type == "svg") reader = std::make_unique<svg::SVG>(*engine);
  if (o->Type == "stl") reader = std::make_unique<stl::STL>(*engine);
  if (o->Type == "obj") reader = std::make_unique<obj::OBJ>(*engine);
  if (o->Type == "nslice") reader = std::make_unique<nslice::NSLICE>(*engine);
  if (!reader) {
    mlog::Add("Slicer", mlog::Error, "File type is not defined", o->Type);
    return false;
  }
  s.Slicer = std::move(reader);
  return true;
}

std::pair<bool, int64_t> LocalProcessing(SliceStruct& s,
                                         const std::shared_ptr<format::Options>& o) {
  try {
    return process(s, o);
  } catch (const std::exception& e) {
    mlog::Add("Slicer", mlog::Error, "Slicing locally is unsuccessful.", syserror::Describe(e));
  } catch (...) {
    mlog::Add("Slicer", mlog::Error, "Slicing locally is unsuccessful.", "unknown fault");
  }
  // Tasks already admitted may still use the job's state: they end before the job does.
  if (s.Slicer) gateOf(*s.Slicer)->Wait();
  return {false, 0};
}

namespace {

// Once its tasks have ended, a job's record serves progress only: the mesh, the layer state and
// the mask go then, or an idle agent would keep the last job's hundreds of MiB until the next.
struct KeepOnlyProgress {
  SliceStruct& s;
  format::Options& o;
  ~KeepOnlyProgress() {
    s.SetLayerCount(std::make_shared<int64_t>(o.LayerCount));
    s.Slicer.reset();
    std::vector<uint8_t>().swap(o.Mask);
  }
};

}  // namespace

std::optional<std::string> ModelFileFault(const std::string& file) {
  const std::string named = "model \"" + file + "\"";
  if (file.empty()) return "no model was named; send the model file's path";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return named + " does not exist; check the path";
    return named + " cannot be examined: " + syserror::Explain(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    return named + " is " + kind + ", not a model file";
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return named + " cannot be opened: " + syserror::Explain(errno);
  ::close(fd);
  if (st.st_size == 0) return named + " is empty";
  return std::nullopt;
}

std::string NothingToSlice(const std::string& file, const std::string& type) {
  if (auto fault = ModelFileFault(file)) return *fault;
  std::string text = "model \"" + file + "\" holds nothing that can be sliced as " + Upper(type);
  if (type == "stl" && source::Extension(file) == ".obj")
    text += "; for an OBJ file send format=obj";
  return text;
}

Sliced RemoteSliceHost(SliceStruct& s, const std::shared_ptr<format::Options>& op) {
  format::Options& o = *op;
  KeepOnlyProgress release{s, o};
  Sliced out;
  out.plate.CustomDir = o.OutputPath;
  renderer::SetLayerNumber(0);
  s.SetPhase(SliceStruct::Phase::Running);
  auto [ok, layers] = LocalProcessing(s, op);
  if (!ok) {
    if (o.IsKilled()) {
      s.Fail("the slice was stopped");
    } else if (o.LayerCount <= 0 || NoTriangles(s, o)) {
      s.Fail(NothingToSlice(o.File, o.Type));
    } else if (o.LayerCount > kMaxLayers) {
      s.Fail(TooManyLayers(o.LayerCount, o.Thickness));
    } else {
      s.Fail("slicing " + o.File + " failed; the agent's log (GET /log) says why");
    }
    out.outcome = status::Fail("Source file does not get processed");
    return out;
  }
  plate::PlateStruct& p = out.plate;
  p.LayersCount = layers;
  if (o.Boundary) p.Box = *o.Boundary;
  p.MC = o.MC;
  p.DynamicThickness = o.DynamicThickness;
  if (s.Area) p.FillAreas = s.Area->Layers;
  if (o.ExportType == 0) {
    if (!o.OverhangLayers.empty()) {
      std::string list;
      for (int64_t n : o.OverhangLayers) list += (list.empty() ? "" : ", ") + std::to_string(n);
      mlog::Add("Slicer", mlog::Error, "Plate has hanging areas on layers:", list);
      p.Risky = true;
      p.OverHangs = o.OverhangLayers;
    }
    p.SaveInfoJSON(static_cast<float>(o.Thickness));
  }

  // A plate with layers that could not be written must not pass for a finished one: the front
  // end takes a plate directory holding plate.json as complete, so none is written for it.
  if (o.ExportType == 0) {
    if (auto missing = MissingLayers(o.OutputPath, layers); !missing.empty()) {
      std::string list;
      for (int64_t n : missing) list += (list.empty() ? "" : ", ") + std::to_string(n);
      mlog::Add("Slicer", mlog::Error, "Layer images missing:", list);
      out.outcome = status::Fail("Layer images missing: " + list);
      s.Fail("layers " + list + " could not be written to " + o.OutputPath +
             "; check the free space of the temporary directory");
      return out;
    }
  }
  // Without plate.json the plate is not complete, however far the layers got.
  if (auto saved = setting::Save(p.Dir() + "/plate.json", p); !saved) {
    out.outcome = status::Fail("cannot write the plate: " + saved.error().message());
    s.Fail("the plate could not be written: " + saved.error().message());
    return out;
  }
  s.SetPhase(SliceStruct::Phase::Done);
  return out;
}

void generate3DPreview(format::Options& o, const slice::Tris& mesh) {
  if ((Upper(o.Type) != "STL" && Upper(o.Type) != "OBJ") || !o.PreviewGenerate) return;
  if (o.PreviewHeight > 0) preview::SetSize(int(o.PreviewWidth), int(o.PreviewHeight));
  mlog::Add("3D Preview", mlog::Notice, "Generating plate 3D preview");
  tri::Box box;
  if (o.Boundary) {
    box.Min = {o.Boundary->Xmin, o.Boundary->Ymin, o.Boundary->Zmin};
    box.Max = {o.Boundary->Xmax, o.Boundary->Ymax, o.Boundary->Zmax};
  }
  const std::string image = o.OutputPath + "/3d.png";
  if (!preview::RenderWithTimeout(30, mesh, box, image, o.PreviewColor)) {
    mlog::Add("3D Preview", mlog::Warning, "Timeout on 3D preview generator");
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(image, ec)) return;  // the renderer logged why
  mlog::Add("3D Preview", mlog::Notice, "3D preview has been generated");
  if (o.ExportType == 1 && o.DFile) {
    if (!o.DFile->AddFile("3d.png", image)) {
      mlog::Add("3D Preview", mlog::Warning, "Cannot add 3D preview");
    }
  }
}

}  // namespace slicer
