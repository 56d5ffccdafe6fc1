/*
 * Backs the QML window with file checks, model boxes, printer data and plate results. Slow reads
 * run on worker threads: findFeatures and usePrinter note the newest request, start the work and
 * return, and a watcher for each passes the result back to the Desk's thread, which emits the
 * signals. Results for a superseded plate or address are dropped there. ModelFileProblem is the
 * one test of a model file, used for command-line arguments and for files chosen in QML. Load must
 * get a Desk that outlives the engine.
 */
#include "cmd/vatdesk/vatdesk.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QtConcurrent>

#include "cmd/vatdesk/features.hpp"
#include "meshexport/meshexport.hpp"
#include "netlib/netlib.hpp"

// The QML lives in a static library, whose resource initialiser is linked only when named.
static void InitResources() { Q_INIT_RESOURCE(vatdesk); }

namespace vatdesk {

namespace {

bool HasModelSuffix(const QString& name) {
  return name.endsWith(".stl", Qt::CaseInsensitive) || name.endsWith(".obj", Qt::CaseInsensitive);
}

}  // namespace

Desk::Desk(QList<QUrl> models, const QString& sceneFolder)
    : models_(std::move(models)), sceneFolder_(QUrl::fromLocalFile(sceneFolder)) {
  // With `this` as context the handler runs in the Desk's thread, so `latest_` and `printer_` need
  // no lock.
  connect(&finding_, &QFutureWatcherBase::finished, this, [this] {
    const Found found = finding_.result();
    if (found.plate != latest_) return;
    emit plateSummary(found.plate, found.summary, found.summaryProblem);
    emit featuresFound(found.plate, found.features, found.problem);
  });
  connect(&fetching_, &QFutureWatcherBase::finished, this, [this] {
    const Fetched fetched = fetching_.result();
    if (fetched.address != latestPrinter_) return;
    // Null after a failed fetch, so fitText stays empty and the signal carries a 0 x 0 screen with
    // the reason.
    printer_ = fetched.fit;
    emit printerReady(fetched.address, printer_ ? printer_->widthMm : 0,
                      printer_ ? printer_->depthMm : 0, fetched.problem);
  });
}

// The window may close while a plate or a printer is read: the work ends before the watchers go.
Desk::~Desk() {
  finding_.waitForFinished();
  fetching_.waitForFinished();
}

void Desk::findFeatures(const QString& plate) {
  latest_ = plate;
  // The worker captures a copy of the path and touches no member of the Desk; its result travels
  // only through the future.
  finding_.setFuture(QtConcurrent::run([plate]() -> Found {
    Found found{plate, {}, {}, {}, {}};
    auto summary = PlateSummary(plate.toStdString());
    if (summary) {
      found.summary = *summary;
    } else {
      found.summaryProblem = QString::fromStdString(summary.error().message());
    }
    // Runs even when the summary failed: the two results have separate problem texts, so one can
    // be shown without the other.
    auto features = PlateFeatures(plate.toStdString());
    if (features) {
      found.features = *features;
    } else {
      found.problem = QString::fromStdString(features.error().message());
    }
    return found;
  }));
}

QVariantList Desk::modelBox(const QUrl& url) const {
  if (!url.isLocalFile()) return {};
  auto box = ModelBox(url.toLocalFile().toStdString());
  if (!box) return {};
  QVariantList list;
  for (double v : *box) list.append(v);
  return list;
}

void Desk::usePrinter(const QString& ip, const QString& port, int profile) {
  const QString address = ip + ":" + port;
  latestPrinter_ = address;
  // Forgets the old printer at once, so until the new one arrives fitText gives no verdict instead
  // of one for the wrong screen.
  printer_.reset();
  fetching_.setFuture(QtConcurrent::run([address, profile]() -> Fetched {
    auto fetched = FetchPrinter(address.toStdString(), profile);
    // A null fit marks the failure.
    if (!fetched) return {address, nullptr, QString::fromStdString(fetched.error().message())};
    return {address, std::make_shared<const PrinterFit>(*fetched), {}};
  }));
}

QString Desk::fitText(const QVariantList& placed) const {
  // An unknown printer and a list that is not six numbers long both give the empty text that also
  // means "fits".
  if (!printer_ || placed.size() != 6) return {};
  Box box;
  for (int i = 0; i < 6; ++i) box[size_t(i)] = placed[i].toDouble();
  return QString::fromStdString(FitText(*printer_, box));
}

QVariantList Desk::initialModels() const {
  QVariantList list;
  for (const QUrl& url : models_) list.append(url);
  return list;
}

QString Desk::homeFolder() const { return QDir::homePath(); }

QUrl Desk::fileUrl(const QString& path) const { return QUrl::fromLocalFile(path); }

QString Desk::localPath(const QUrl& url) const {
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

QString Desk::modelProblem(const QUrl& url) const {
  if (!url.isLocalFile()) return url.toString() + ": not a local file";
  return ModelFileProblem(url.toLocalFile());
}

QString ModelFileProblem(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  if (!HasModelSuffix(path)) {
    return name + ": not an STL or OBJ model (the name must end in .stl or .obj)";
  }
  QFile file(path);
  // isFile turns away directories whose names end in a model suffix.
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
    return name + ": no readable file of that name";
  }
  const QString unreadable = name + ": not a model this program can read";
  // Enough to find the first facet of an ASCII STL or the first vertex and face of an OBJ.
  const QByteArray head = file.read(1 << 20);
  if (path.endsWith(".obj", Qt::CaseInsensitive)) {
    // The vertex may stand on the very first line, with no newline before it.
    const bool vertex = head.startsWith("v ") || head.contains("\nv ");
    const bool face = head.contains("\nf ");
    return vertex && face ? QString() : unreadable;
  }
  // "solid" alone proves nothing, as a binary STL's free-form header may start with it too.
  // Without the other two words the file goes on to the binary size check.
  if (head.startsWith("solid") && head.contains("facet") && head.contains("vertex")) return {};
  // A binary STL starts with an 80-byte header and a 4-byte triangle count.
  if (head.size() < 84) return unreadable;
  quint32 count = 0;
  // The count is little-endian, so it is built from the highest byte down: bytes 2C 01 00 00 give
  // 300.
  for (int i = 3; i >= 0; --i) count = count << 8 | quint8(head[80 + i]);
  // Each triangle takes 50 bytes, so 300 of them need a file of exactly 15084 bytes. Widening the
  // count to 64 bits keeps a large one from overflowing the product.
  return count > 0 && file.size() == 84 + 50 * qint64(count) ? QString() : unreadable;
}

QList<QUrl> ModelArguments(const QStringList& args, QStringList& rejected) {
  QList<QUrl> models;
  for (const QString& arg : args) {
    // An absolute argument stays as it is; the directory applies only to relative ones.
    const QFileInfo info(QDir::current(), arg);
    const QString problem = ModelFileProblem(info.absoluteFilePath());
    if (problem.isEmpty()) {
      models << QUrl::fromLocalFile(info.absoluteFilePath());
    } else {
      rejected << problem;
    }
  }
  return models;
}

bool Load(QQmlApplicationEngine& engine, Desk& desk) {
  // The order matters: resources, plug-in types and `desk` must all be in place before the load,
  // which resolves the qrc address and the imports and evaluates the first bindings.
  InitResources();
  NetLibrary::registerNetLibraryQML();
  ExportLibrary::registerExportLibraryQML();
  engine.rootContext()->setContextProperty("desk", &desk);
  engine.load(QUrl("qrc:/vatdesk/main.qml"));
  // load returns nothing, so a failure shows only as an empty list of root objects.
  return !engine.rootObjects().isEmpty();
}

}  // namespace vatdesk
