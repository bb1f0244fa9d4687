// One install of an update: download with a progress dialog into the user's
// cache folder, verification of length and signature, then the install by
// how the bundle was installed (the system's package tools through pkexec,
// or the unpacked bundle swapped in by the relaunch), with the server
// stopped before anything is put in place.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "update/TRAppcast.h"
#include "update/TRUpdateSetup.h"

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QProcess;
class QProgressDialog;
class TRUpdateHost;

// What the user is told about a file that fails its checks.
inline constexpr const char *TUPDATE_NOT_SIGNED =
    "The update is not signed by the maker of Trovia and was not installed.";

class TRUpdateInstall : public QObject {
  Q_OBJECT

 public:
  // The largest update file there can be (a package of ours is a small
  // part of this); the root install script holds to the same ceiling.
  static constexpr qint64 kMaxUpdateBytes = 512LL * 1024 * 1024;
  // Room left free on the disk beside a download.
  static constexpr qint64 kDiskMarginBytes = 64LL * 1024 * 1024;
  // What the network may hold for the download before it is written out:
  // the transfer waits for the file rather than filling memory.
  static constexpr qint64 kReadBufferBytes = 1024 * 1024;

  // `host` (may be null: no server to stop) outlives the install.
  TRUpdateInstall(TRUpdaterSetup setup, TRAppcastItem item, QNetworkAccessManager *network, TRUpdateHost *host,
                  QObject *parent);
  ~TRUpdateInstall() override;

  void start();

  // Where update files are downloaded (a folder of the user's cache).
  static QString downloadFolder();

 Q_SIGNALS:
  // The server must stop now; the install goes on once it has.
  void willStopServer();
  // The install was given up after the server was stopped.
  void serverMayStart();
  // The end: true when the update is in place and the relaunch is under way.
  void finished(bool installed);

 private:
  // A program of the installed bundle, or a resource when `resource`.
  QString bundlePath(const char *part, bool resource = false) const;
  void closeProgress();
  void onDownloadFinished();
  void updateProgress(qint64 received);
  void installPackage();
  void onPackageInstalled(int exitCode, bool crashed);
  void installFolder();
  void onUnpacked(int exitCode, bool crashed);
  void afterServerStopped(const std::function<void()> &next);
  void relaunch(const QString &staged);
  // Tells the user (unless `message` is empty), removes what this install
  // made and ends it.
  void fail(const QString &message, const QString &detail = QString());

  TRUpdaterSetup setup_;
  TRAppcastItem item_;
  QNetworkAccessManager *network_;
  TRUpdateHost *host_;
  QPointer<QNetworkReply> reply_;
  std::unique_ptr<QFile> file_;
  std::unique_ptr<QProgressDialog> progress_;
  std::unique_ptr<QProcess> process_;
  QElapsedTimer clock_;
  QString path_;    // the verified download
  QString staged_;  // the unpacked bundle beside the installed one
  QString page_;    // the server page shown before the relaunch
  QString refusedRedirect_;
  bool tooLong_ = false;
  bool cancelled_ = false;
  bool serverStopped_ = false;
  bool ended_ = false;
};
