// The application's log: plain lines on standard error through Qt's logging.
#pragma once

#include <QString>

void TRLog(const QString &line);
