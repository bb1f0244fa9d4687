// The session bus, asked once before the application starts any thread.
//
// Qt's own bus users (the accessibility bridge above all, which Qt's event
// loop starts on its first turn) connect to the session bus with no time
// limit: a bus that accepts the connection and never answers would hold the
// launch for ever, with no window and no server. And whether a screen
// reader runs decides an environment variable that the web engine reads
// when it starts, which may only be set while the process has one thread.
//
// So the first thing the application does is ask the bus, through the bus
// layer and its time limit, in a child process (the parent stays
// single-threaded and can stop waiting at any moment): does the bus
// answer, and does it report a screen reader? What it learns is then put
// into the environment before any thread exists.
#pragma once

#include <string>

struct TRBusCheck {
  bool answered = false;      // the session bus completed a connection
  bool screenReader = false;  // its accessibility status reports a screen reader
  std::string error;          // why the bus did not answer
};

// Asks in a child process; gives up (and ends the child) when no answer
// comes within the bus layer's limits.
TRBusCheck TRCheckSessionBus();

// Puts the answer into the environment; must run before any thread starts.
// A screen reader sets QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY (unless it is
// set already). A bus that did not answer is hidden from this run:
// DBUS_SESSION_BUS_ADDRESS becomes "disabled:", so that every bus user, Qt's
// and ours, and the processes the application starts, fail at once, as on
// a machine without a session bus. Gives the line to log.
std::string TRApplyBusCheck(const TRBusCheck &check);
