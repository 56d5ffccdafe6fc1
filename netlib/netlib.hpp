// slicerlink: the QML type `Netlib`, through which the front end starts the agent, drives its HTTP
// API asynchronously and observes every result as a property with a change signal.
//
// `Netlib` and `NetLibrary` are the names the front end links against (and `Netlib` is the
// translation context of its texts), so they stay in the global namespace; helpers live in
// namespace `netlib`.
//
// Threading: a `Netlib` lives on the thread that created it (the QML engine's); every slot, reply
// and timer tick runs there through its event loop. Nothing here is thread-safe.
//
// Test-only settings, read once at construction:
//   SLICERLINK_AGENT_PORT          the agent's port (default 18383); when set the agent is also
//                                  started with it as its argument.
//   SLICERLINK_AGENT_KILL_WAIT_MS  how long destruction waits for the agent before killing it
//                                  (default 30000).
#pragma once

#include <QJsonArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVector>

class QNetworkAccessManager;
class QNetworkReply;
class QProcess;
class QTimer;

class Netlib : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool discoveryInProgress READ discoveryInProgress WRITE setDiscoveryInProgress NOTIFY
                 discoveryInProgressChanged)
  Q_PROPERTY(bool slicingInProgress READ slicingInProgress WRITE setSlicingInProgress NOTIFY
                 slicingInProgressChanged)
  Q_PROPERTY(QString layerID READ layerID WRITE setLayerID NOTIFY layerIDChanged)
  Q_PROPERTY(QString layerCount READ layerCount WRITE setLayerCount NOTIFY layerCountChanged)
  Q_PROPERTY(bool slicingDone READ slicingDone WRITE setSlicingDone NOTIFY slicingDoneChanged)
  Q_PROPERTY(bool agentIsTerminated READ agentIsTerminated WRITE setAgentIsTerminated NOTIFY
                 agentIsTerminatedChanged)
  Q_PROPERTY(QString fetchedProfiles READ fetchedProfiles WRITE setFetchedProfiles NOTIFY
                 fetchedProfilesChanged)
  Q_PROPERTY(QString pathOfLayerImages READ pathOfLayerImages WRITE setPathOfLayerImages NOTIFY
                 pathOfLayerImagesChanged)
  Q_PROPERTY(bool sliceSendInProgress READ sliceSendInProgress WRITE setSliceSendInProgress NOTIFY
                 sliceSendInProgressChanged)
  Q_PROPERTY(bool sliceDownloadInProgress READ sliceDownloadInProgress WRITE
                 setSliceDownloadInProgress NOTIFY sliceDownloadInProgressChanged)
  Q_PROPERTY(QUrl sliceDownloadFileUrl READ sliceDownloadFileUrl WRITE setSliceDownloadFileUrl
                 NOTIFY sliceDownloadFileUrlChanged)
  Q_PROPERTY(bool exportVectorInProgress READ exportVectorInProgress WRITE setExportVectorInProgress
                 NOTIFY exportVectorInProgressChanged)
  Q_PROPERTY(QString exportVectorReply READ exportVectorReply WRITE setExportVectorReply NOTIFY
                 exportVectorReplyChanged)
  Q_PROPERTY(bool exportIndustryFormatsInProgress READ exportIndustryFormatsInProgress WRITE
                 setExportIndustryFormatsInProgress NOTIFY exportIndustryFormatsInProgressChanged)
  Q_PROPERTY(QString exportIndustryFormatsReply READ exportIndustryFormatsReply WRITE
                 setExportIndustryFormatsReply NOTIFY exportIndustryFormatsReplyChanged)
  Q_PROPERTY(QUrl exportIndustryFormatsPathUrl READ exportIndustryFormatsPathUrl WRITE
                 setExportIndustryFormatsPathUrl NOTIFY exportIndustryFormatsPathUrlChanged)
  Q_PROPERTY(bool isDynamicThickness READ isDynamicThickness WRITE setIsDynamicThickness NOTIFY
                 isDynamicThicknessChanged)

 public:
  // Starts the agent found beside the application's executable ("agent", "agent.exe" on
  // Windows) when it is a regular file; otherwise starts nothing and reports nothing.
  Netlib();
  // Asks the agent to end (GET /terminate, then the terminate signal), waits for it at most
  // 30 s and kills it if it is still running. Blocks the calling thread while waiting.
  ~Netlib() override;

  bool discoveryInProgress() const { return m_discoveryInProgress; }
  bool slicingInProgress() const { return m_slicingInProgress; }
  QString layerID() const { return m_layerID; }
  QString layerCount() const { return m_layerCount; }
  bool slicingDone() const { return m_slicingDone; }
  bool agentIsTerminated() const { return m_agentIsTerminated; }
  QString fetchedProfiles() const { return m_fetchedProfiles; }
  QString pathOfLayerImages() const { return m_pathOfLayerImages; }
  bool sliceSendInProgress() const { return m_sliceSendInProgress; }
  bool sliceDownloadInProgress() const { return m_sliceDownloadInProgress; }
  QUrl sliceDownloadFileUrl() const { return m_sliceDownloadFileUrl; }
  bool exportVectorInProgress() const { return m_exportVectorInProgress; }
  QString exportVectorReply() const { return m_exportVectorReply; }
  bool exportIndustryFormatsInProgress() const { return m_exportIndustryFormatsInProgress; }
  QString exportIndustryFormatsReply() const { return m_exportIndustryFormatsReply; }
  QUrl exportIndustryFormatsPathUrl() const { return m_exportIndustryFormatsPathUrl; }
  bool isDynamicThickness() const { return m_isDynamicThickness; }

  // Setters of properties 0 to 12 store the value and always emit the notify signal; those of
  // properties 13 to 16 emit only when the value changes.
  void setDiscoveryInProgress(bool value);
  void setSlicingInProgress(bool value);
  void setLayerID(const QString& value);
  void setLayerCount(const QString& value);
  void setSlicingDone(bool value);
  void setAgentIsTerminated(bool value);
  void setFetchedProfiles(const QString& value);
  void setPathOfLayerImages(const QString& value);
  void setSliceSendInProgress(bool value);
  void setSliceDownloadInProgress(bool value);
  void setSliceDownloadFileUrl(const QUrl& value);
  void setExportVectorInProgress(bool value);
  void setExportVectorReply(const QString& value);
  void setExportIndustryFormatsInProgress(bool value);
  void setExportIndustryFormatsReply(const QString& value);
  void setExportIndustryFormatsPathUrl(const QUrl& value);

 signals:
  void discoveryInProgressChanged(bool discoveryInProgress);
  void discoveryResultChanged(QJsonArray jsonArray);
  void slicingInProgressChanged(bool slicingInProgress);
  void layerIDChanged(QString layerID);
  void layerCountChanged(QString layerCount);
  void slicingDoneChanged(bool slicingDone);
  void agentIsTerminatedChanged(bool terminated);
  void fetchedProfilesChanged(QString profiles);
  void fetchingResultChanged(QJsonArray jsonArray);
  void pathOfLayerImagesChanged(QString path);
  void sliceSendInProgressChanged(bool sliceSendInProgress);
  void sliceDownloadInProgressChanged(bool sliceDownloadInProgress);
  void sliceDownloadFileUrlChanged(QUrl fileUrl);
  void exportVectorInProgressChanged(bool is);
  void exportVectorReplyChanged(QString val);
  void isDynamicThicknessChanged(bool isDynamicThickness);
  void exportIndustryFormatsInProgressChanged();
  void exportIndustryFormatsReplyChanged();
  void exportIndustryFormatsPathUrlChanged();

 public slots:
  void setIsDynamicThickness(bool isDynamicThickness);

 private slots:
  void discoveryFinished();
  void slicerFinished();
  void handleSlicingInProgressChanged(bool slicingInProgress);
  void getSlicerProgress();
  void getSlicerProgressFinished();
  void handleAgentTermination();
  void exportVectorFinish();
  void exportIndustryFormatsFinished();
  void fetchProfilesFinished();
  void sliceSendFinished();
  void sliceDownloadFinished();
  void determineDynamicSlicing(bool done);

 public:
  // Each operation sends one request to the agent and returns at once; outcomes arrive as
  // property changes and signals. Folder URLs are local-file URLs; the model path sent is the
  // folder's path, "/" and the file name.

  // GET /printer-details; discoveryResultChanged carries the printers ("Not Discovered" when the
  // agent cannot be reached).
  Q_INVOKABLE void agentDiscover();
  // POST /slice/preview; progress is polled every second until the slice completes or fails.
  Q_INVOKABLE bool agentSlice(QUrl folder, QString exportName, QString lumenvatIP,
                              QString lumenvatPort, QString profileID, QString name);
  // POST /slice/send: the agent zips pathOfLayers and uploads it to the printer host.
  Q_INVOKABLE bool agentSliceSend(QString lumenvatIP, QString lumenvatPort, QString profileID,
                                  QString jobName, QString pathOfLayers);
  // POST /slice/download: the archive the agent makes is moved to sliceDownloadFileUrl.
  Q_INVOKABLE bool agentSliceDownload(QString pathOfLayers);
  // POST /advanced-slice, one model and profile per list entry; false (and nothing sent) when
  // the two lists differ in length.
  Q_INVOKABLE bool mutliItemSlice(QUrl folder, QList<QString> exportNames, QString lumenvatIP,
                                  QString lumenvatPort, QList<QString> profileIDs, QString name);
  // GET /printer-profiles/<ip>:<port>; fetchedProfiles and fetchingResultChanged carry them.
  Q_INVOKABLE void fetchProfiles(QString ip, QString port);
  // POST /slice/save/nslice; exportVectorReply is empty on success, the error text otherwise.
  Q_INVOKABLE bool agentExportVectorFormat(QString thickness, QUrl tempFolder, QString tempFileSTL,
                                           QUrl exportPathName);
  // POST /slice/convert/<suffix> of pathOfLayerImages; the converted file is moved to
  // exportPathName and exportIndustryFormatsReply says how it went.
  Q_INVOKABLE bool agentExportIndustryFormat(QString suffix, QUrl exportPathName);
  // Clears layerCount.
  Q_INVOKABLE void resetSliceStatus();
  // The height (mm) of layer i's slicing plane from the dynamic thickness table, for
  // 0 < i < number of entries; 0 for any other index.
  Q_INVOKABLE float dynamicThicknessReletiveZ(int i);

 private:
  void init();
  void terminateAgent();
  QString getOsName();
  // Replaces the table by the entries as 32-bit floats (numbers, and texts holding numbers;
  // anything else becomes 0).
  void computeDynamicThicknessCumulativeSum(const QVariantList& values);

  // Points sharedRequest at the route (already formed from the URL template) with the GET or
  // form content type, and sends the request on networkManager.
  QNetworkReply* get(const QString& route);
  QNetworkReply* post(const QString& route, const QByteArray& form);
  // Replaces the destination's file with the source file (move, else copy); false and a warning
  // naming the condition when neither works.
  bool moveToChosenFile(const QString& source, const QUrl& destination);

  QNetworkAccessManager* networkManager = nullptr;
  QNetworkRequest sharedRequest;
  bool m_discoveryInProgress = false;
  bool m_slicingInProgress = false;
  QProcess* agentProcess = nullptr;
  QString agentHost = QStringLiteral("127.0.0.1");
  QString agentPort = QStringLiteral("18383");
  QTimer* progressTimer = nullptr;
  QString m_layerID;
  QString m_layerCount;
  bool m_slicingDone = false;
  bool m_agentIsTerminated = false;
  QString m_fetchedProfiles;
  QString m_pathOfLayerImages;
  bool m_sliceSendInProgress = false;
  bool m_sliceDownloadInProgress = false;
  QUrl m_sliceDownloadFileUrl;
  bool m_exportVectorInProgress = false;
  QString m_exportVectorReply;
  bool m_isDynamicThickness = false;
  QVector<float> dynamicThicknessValues;
  bool m_exportIndustryFormatsInProgress = false;
  QString m_exportIndustryFormatsReply;
  QUrl m_exportIndustryFormatsPathUrl;

  // Slice requests awaiting their answer: until the agent has answered, GET /slice may still
  // report the previous job, whose 100 percent must not complete this one.
  int pendingSliceRequests = 0;
  // Milliseconds destruction waits for the agent before killing it.
  int agentKillWaitMs = 30000;
};

class NetLibrary {
 public:
  // Registers `Netlib` 1.0 under the module URI "LumenVat.SlicerLink" and the meta-types its
  // QML use needs. Call once at start-up; later calls do nothing.
  static void registerNetLibraryQML();
};
