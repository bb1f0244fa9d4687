/*
 * Sends a log line to qWarning without QDebug's quotes and escapes.
 */
#include "core/TRLog.h"

#include <QDebug>

void TRLog(const QString &line) { qWarning().noquote() << line; }
