// The machine's power-off announcement: logind's PrepareForShutdown(true)
// on the system bus. The bus is reached without waiting: a system bus that
// does not answer holds nothing, and power-off then goes unnoticed.
#pragma once

#include <QObject>

#include <memory>

#include "trovia/bus.h"

class TRShutdownWatch : public QObject {
  Q_OBJECT

 public:
  TRShutdownWatch();
  ~TRShutdownWatch() override;
  // False until the system bus has answered, and for good without one.
  bool listening() const { return subscription_ != nullptr; }

 Q_SIGNALS:
  void willPowerOff();

 private:
  std::shared_ptr<bool> alive_;
  trovia::bus::Connection system_;
  std::unique_ptr<trovia::bus::Subscription> subscription_;
};
