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
// The agent: Netlib starts it and watches it. Requests wait until the agent it started
// listens (at most agentStartWaitMs, 20 s), and fail with the reason in lastError when it is
// missing, could not start, did not come up in time, or has ended (the port held by another
// program is told as such). An agent Netlib did not start is never sent a request nor
// GET /terminate: when the port belongs to another process (another window's agent, one
// started by hand, another user's), Netlib's own agent cannot listen and Netlib says so.
//
// Failures: `lastError` holds the reason of the latest failed operation (slice, send, download
// and its placement, conversion and its placement, vector export, discovery, profiles, the
// agent itself), in words for the user; it is kept until the next failure or until the front
// end writes it. A slice the agent reports as failed (an "error" in GET /slice, or an error
// answer to the slice request) ends slicingInProgress with slicingDone false.
//
// Extensions to the type's fixed surface (after everything it has always had, in meta-object
// order): the property `lastError` (string, its setter always emits) and its signal
// `lastErrorChanged(QString lastError)`.
//
// Test-only settings, read once at construction:
//   SLICERLINK_AGENT_PORT           the agent's port (default 18383); when set the agent is also
//                                   started with it as its argument.
//   SLICERLINK_AGENT_KILL_WAIT_MS   how long destruction waits for the agent before killing it
//                                   (default 30000).
//   SLICERLINK_AGENT_START_WAIT_MS  how long requests wait for the agent to listen (20000).
//   SLICERLINK_AGENT_ATTACH=1       start no agent: talk to whatever listens on the port (a test's
//                                   stand-in agent), and never end it.
#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVector>
#include <optional>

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
  Q_PROPERTY(QString lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)

 public:
  // Starts the agent found beside the application's executable ("agent", "agent.exe" on
  // Windows) when it is a regular file; otherwise starts nothing and sets lastError.
  Netlib();
  // Ends the agent it started: GET /terminate when that agent was seen listening, then the
  // terminate signal; waits for it at most 30 s and kills it if it is still running. Blocks the
  // calling thread while waiting. Nothing is sent to an agent it did not start.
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
  QString lastError() const { return m_lastError; }

  // Setters of properties 0 to 12 store the value and always emit the notify signal; those of
  // properties 13 to 16 emit only when the value changes; lastError's always emits.
  // setSlicingDone runs determineDynamicSlicing before it emits (not through a connection to
  // the signal, whose QML handlers would run first), so handlers see the final table and count.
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
  void setLastError(const QString& value);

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
  void lastErrorChanged(QString lastError);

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
  // the two lists differ in length. The first entry's profile is also sent as the job's
  // "profile", which the printer receives with the plate (as agentSlice sends its profile).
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

  using Handler = void (Netlib::*)();
  // Sends a GET (no form) or a POST of `form` to the route (already formed from the URL
  // template) through sharedRequest on networkManager, and runs `handler` when the reply ends.
  // While the agent Netlib started is not yet listening the request waits; when the agent
  // cannot be used the handler gets a reply that failed with the reason.
  void request(const QString& route, const std::optional<QByteArray>& form, Handler handler);
  QNetworkReply* send(const QString& route, const std::optional<QByteArray>& form);
  // What went wrong with a reply that ended in error, for the user: the agent's own reason
  // when it is gone, else the reply's.
  QString errorText(QNetworkReply* reply) const;
  // Sets lastError to "<what>: <why>".
  void fail(const QString& what, const QString& why);
  // Ends a slice that failed: slicingInProgress false, then slicingDone false.
  void endFailedSlice(const QString& why);
  // Ends a completed slice: the dynamic thickness table and layer count are read first, so
  // that everything observing slicingInProgress or slicingDone sees their final values.
  void endCompletedSlice();
  // Places the file the agent made at the destination the user chose; false with lastError set
  // ("<what>: <why>") when it cannot be placed.
  bool moveToChosenFile(const QString& source, const QUrl& destination, const QString& what);

  // The agent process: started, seen listening, ended.
  void startAgent(const QString& path, int port);
  void checkAgentListening();
  void agentFailedToStart();
  void agentEnded(int exitCode, int exitStatus);
  // Gives every waiting request a failed reply with `why`.
  void failWaiting(const QString& why);
  void sendWaiting();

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

  QString m_lastError;
  // Where the agent stands. Attached: a test's stand-in on the port, used as it is.
  enum class Agent { Missing, Starting, Listening, Gone, Attached };
  Agent agent = Agent::Missing;
  QString agentProblem;  // why the agent cannot be used (Missing, Gone)
  int agentStartWaitMs = 20000;
  QTimer* agentWatch = nullptr;  // looks for the agent's listening socket while it starts
  QByteArray agentOutput;        // the end of its standard output, for the reason it ended
  struct Waiting {
    QString route;
    std::optional<QByteArray> form;
    Handler handler;
    qint64 since;  // ms on agentClock
  };
  QList<Waiting> waiting;
  QElapsedTimer agentClock;
};

class NetLibrary {
 public:
  // Registers `Netlib` 1.0 under the module URI "LumenVat.SlicerLink" and the meta-types its
  // QML use needs. Call once at start-up; later calls do nothing.
  static void registerNetLibraryQML();
};
