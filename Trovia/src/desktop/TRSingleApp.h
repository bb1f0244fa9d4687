// One running copy per user session: the first launch takes the bundle's
// name on the session bus; a later launch asks the first one to come
// forward and then ends.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

#include "trovia/bus.h"

class TRSingleApp : public QObject {
  Q_OBJECT

 public:
  enum Claim { First, Forwarded, NoBus };

  // `busName` is a well-known D-Bus name such as the bundle identifier.
  explicit TRSingleApp(QString busName);
  ~TRSingleApp() override;

  // Takes the name. First: this is the only copy (reopen requests arrive
  // as reopenRequested). Forwarded: another copy runs and was asked to
  // come forward. NoBus: there is no session bus to tell, or it did not
  // answer in time; run alone.
  Claim claim();

  static constexpr const char *kObjectPath = "/com/trovia/desktop";
  static constexpr const char *kInterface = "com.trovia.desktop";

 Q_SIGNALS:
  void reopenRequested();

 private:
  QString busName_;
  trovia::GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<trovia::bus::ExportedObject> object_;
};
