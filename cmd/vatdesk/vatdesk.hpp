// vatdesk: the desktop front end. A QML window with a Qt 3D view of the build plate, over the two
// plug-ins: `Netlib` (slicerlink) drives the agent started beside the executable, `Exportlib`
// (meshwriter) writes the scene as the STL file the agent slices.
//
// The QML sees one context object, `desk` (a Desk): the models named on the command line, the
// folder where the scene is written for the agent, and the file helpers QML lacks.
#pragma once

#include <QFutureWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "cmd/vatdesk/plateinfo.hpp"

class QQmlApplicationEngine;

namespace vatdesk {

class Desk : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList initialModels READ initialModels CONSTANT)
  Q_PROPERTY(QUrl sceneFolder READ sceneFolder CONSTANT)
  Q_PROPERTY(QString homeFolder READ homeFolder CONSTANT)

 public:
  // `models` are file URLs to open at start; `sceneFolder` is a writable local folder that
  // outlives the window.
  Desk(QList<QUrl> models, const QString& sceneFolder);

  QVariantList initialModels() const;
  QUrl sceneFolder() const { return sceneFolder_; }
  // Where files are saved unless the user names another folder.
  QString homeFolder() const;

  // The file URL of a local path (spaces and '#' escaped), so QML never pastes paths into URLs.
  Q_INVOKABLE QUrl fileUrl(const QString& path) const;
  // The local path of a file URL; empty for other schemes.
  Q_INVOKABLE QString localPath(const QUrl& url) const;
  // Empty when the URL names a local STL or OBJ file that looks loadable; otherwise why not,
  // for the user. Qt 3D stops drawing for good when a mesh file fails to load, so files are
  // checked before they reach it.
  Q_INVOKABLE QString modelProblem(const QUrl& url) const;
  // Groups the overhang layers of the plate in `plate` (a directory the agent wrote) into island
  // features away from the window's thread; featuresFound tells the result, and plateSummary
  // the plate's print time, resin, cost and problem layers. A newer call supersedes one still
  // running, whose result is then dropped.
  Q_INVOKABLE void findFeatures(const QString& plate);
  // The box of the model file in its own millimetres, [x0, y0, z0, x1, y1, z1]; empty when it
  // cannot be read.
  Q_INVOKABLE QVariantList modelBox(const QUrl& url) const;
  // Fetches the machine and profile of the printer host at ip:port away from the window's
  // thread, for fitText; printerReady tells the result. A newer call supersedes an older one.
  Q_INVOKABLE void usePrinter(const QString& ip, const QString& port, int profile);
  // Empty when the box (plate millimetres, as modelBox gives it, placed) fits the printer of the
  // last usePrinter, or when none is known yet; otherwise which edges it crosses, by how much.
  Q_INVOKABLE QString fitText(const QVariantList& placed) const;

  ~Desk() override;

 signals:
  // `features` as PlateFeatures answers them; `problem` is empty, or why none could be found.
  void featuresFound(const QString& plate, const QVariantList& features, const QString& problem);
  // `summary` as PlateSummary answers it; empty with `problem` when it could not be read.
  void plateSummary(const QString& plate, const QVariantMap& summary, const QString& problem);
  // The screen of the printer usePrinter fetched (mm), or why it could not be fetched.
  void printerReady(const QString& address, double widthMm, double depthMm, const QString& problem);

 private:
  struct Found {
    QString plate;
    QVariantList features;
    QString problem;
    QVariantMap summary;
    QString summaryProblem;
  };
  struct Fetched {
    QString address;
    std::shared_ptr<const PrinterFit> fit;
    QString problem;
  };

  QList<QUrl> models_;
  QUrl sceneFolder_;
  QFutureWatcher<Found> finding_;
  QString latest_;  // the plate of the newest findFeatures call
  QFutureWatcher<Fetched> fetching_;
  QString latestPrinter_;  // the address of the newest usePrinter call
  std::shared_ptr<const PrinterFit> printer_;
};

// Empty when the file looks like a loadable STL (binary with a matching size, or ASCII with
// facets) or OBJ (with vertices and faces) model; otherwise why not.
QString ModelFileProblem(const QString& path);

// The models among command-line arguments, as file URLs (relative paths taken from the working
// directory). Arguments that name no loadable STL or OBJ file go to `rejected` with the reason.
QList<QUrl> ModelArguments(const QStringList& args, QStringList& rejected);

// Registers both plug-ins (once per process), sets `desk` as the engine's context object and
// loads the main window. False when the window could not be created.
bool Load(QQmlApplicationEngine& engine, Desk& desk);

}  // namespace vatdesk
