// Writing a Qt 3D scene of 2 million triangles as STL, one core: triangles per second through
// Exportlib::exportStl into a file and into a file in memory (/dev/shm: the records, the
// per-triangle progress signal and the writes without the disk), and of one Exportable alone
// into /dev/null. Rates are
// per second of the thread's CPU time: on this shared machine wall time mostly measures the
// other processes.
// "peak_growth_MB" is how far the process's peak resident memory rose above its resident memory
// at the start of the export (the scene's own buffers excluded): it should stay near the flush
// buffer (17857 records, 0.9 MB), whatever the triangle count.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <fstream>
#include <string>

#include "meshexport/meshexport.hpp"
#include "meshexport/scenes.hpp"

namespace {

constexpr uint32_t kTriangles = 2'000'000;

// VmRSS or VmHWM of this process in kB.
long memoryKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size() + 1));
  }
  return -1;
}

// Lowers the peak to the current resident size, so the next peak is this export's own.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Two meshes of a million triangles each under a turned and scaled parent.
struct Scene {
  Qt3DCore::QEntity root;
  QVector<Qt3DCore::QEntity*> entities;
  Scene() {
    Qt3DCore::QTransform* turn = nullptr;
    Qt3DCore::QEntity* group = scenes::AddGroup(&root, &turn);
    turn->setRotation(QQuaternion::fromAxisAndAngle(1, 1, 0, 30));
    turn->setScale(0.1f);
    for (int i = 0; i < 2; ++i) {
      Qt3DCore::QTransform* place = nullptr;
      entities.append(scenes::AddMesh(group, scenes::Strip(kTriangles / 2), &place));
      place->setTranslation({0, 0, float(i)});
    }
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void exportScene(benchmark::State& state, const QString& dir, const QString& name) {
  const QVariant entities = QVariant::fromValue(scene().entities);
  double growth = 0;
  for (auto _ : state) {
    Exportlib lib;
    resetPeak();
    const long before = memoryKb("VmRSS:");
    if (!lib.exportStl(QUrl::fromLocalFile(dir), name, entities)) {
      state.SkipWithError("export failed");
      break;
    }
    growth = std::max(growth, double(memoryKb("VmHWM:") - before) / 1024);
  }
  QFile::remove(dir + QLatin1Char('/') + name + QStringLiteral(".stl"));
  state.SetItemsProcessed(state.iterations() * kTriangles);
  state.counters["peak_growth_MB"] = growth;
}

void BM_ExportStl(benchmark::State& state) {
  exportScene(state, QDir::tempPath(), QStringLiteral("meshexport-bench"));
}
BENCHMARK(BM_ExportStl)->Unit(benchmark::kMillisecond);

// Exportlib refuses a device at the file's name (it writes a new file and renames it over the
// name), so "without the disk" is a file in memory: /dev/shm.
void BM_ExportStlToMemory(benchmark::State& state) {
  if (!QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
    state.SkipWithError("no /dev/shm");
    return;
  }
  exportScene(state, QStringLiteral("/dev/shm"), QStringLiteral("meshexport-bench"));
}
BENCHMARK(BM_ExportStlToMemory)->Unit(benchmark::kMillisecond);

void BM_ExportableRecords(benchmark::State& state) {
  Exportable mesh(
      qobject_cast<Qt3DRender::QGeometryRenderer*>(scene().entities[0]->components().last()));
  QFile sink(QStringLiteral("/dev/null"));
  sink.open(QIODevice::WriteOnly);
  for (auto _ : state) {
    if (!mesh.writeTrianglesToFile(&sink, 17857)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * int64_t(mesh.triangleCount()));
}
BENCHMARK(BM_ExportableRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
