/*
 * Turns the server's state number into the texts and flags that menus and tray read. Values go
 * through set, which signals only real changes. update ends with serverStateChanged, sent even
 * when the state is the same as before.
 */
#include "app/TRAppStatus.h"

#include "core/TServer.h"
#include "trovia/msg.h"

namespace {

QString trq(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

}  // namespace

TRAppStatus::TRAppStatus() : startText_(trq("Start Server")) {}

template <class T>
void TRAppStatus::set(T &field, const T &value, void (TRAppStatus::*changed)()) {
  // Repeating an update with equal values therefore wakes no listener of these properties.
  if (field == value) return;
  field = value;
  Q_EMIT(this->*changed)();
}

// Sets the start title whatever the state; a running server's "Stop Server" returns only with the
// next update.
void TRAppStatus::retitle() { set(startText_, trq("Start Server"), &TRAppStatus::startTextChanged); }

void TRAppStatus::update(int state, bool hasLog) {
  set(hasLog_, hasLog, &TRAppStatus::hasLogChanged);
  switch (state) {
    case TServer::Stopped:
    case TServer::Error:
      set(stopped_, true, &TRAppStatus::stoppedChanged);
      set(working_, false, &TRAppStatus::workingChanged);
      set(running_, false, &TRAppStatus::runningChanged);
      set(stateText_, trq(state == TServer::Stopped ? "Trovia Server Stopped" : "Trovia Server Error"),
          &TRAppStatus::stateTextChanged);
      set(startText_, trq("Start Server"), &TRAppStatus::startTextChanged);
      break;
    case TServer::Working:
      set(stopped_, false, &TRAppStatus::stoppedChanged);
      set(working_, true, &TRAppStatus::workingChanged);
      set(running_, false, &TRAppStatus::runningChanged);
      set(stateText_, trq("Trovia Server Busy"), &TRAppStatus::stateTextChanged);
      // The start item keeps its previous title while the server is busy.
      break;
    case TServer::Running:
      set(stopped_, false, &TRAppStatus::stoppedChanged);
      set(working_, false, &TRAppStatus::workingChanged);
      set(running_, true, &TRAppStatus::runningChanged);
      set(stateText_, trq("Trovia Server Running"), &TRAppStatus::stateTextChanged);
      set(startText_, trq("Stop Server"), &TRAppStatus::startTextChanged);
      break;
    default:
      break;
  }
  // Stored after the flags, so a slot called directly by one of their signals still reads the
  // previous state from serverState().
  serverState_ = state;
  Q_EMIT serverStateChanged(state);
}
