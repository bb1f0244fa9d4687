// The application's side of the one error type (trovia::Error): a slot
// filled from Qt text, and an error read as Qt text.
#pragma once

#include <QString>

#include "trovia/error.h"

// Stores an error of our own with `description` in `slot` when one is
// given; false in every case.
inline bool TRSetErrorText(trovia::Error *slot, const QString &description) {
  return trovia::SetError(slot, description.toStdString());
}

// What the error says; empty when nothing was stored.
inline QString TRErrorText(const trovia::Error &error) { return QString::fromStdString(error.description); }
