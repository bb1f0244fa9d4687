// Power management: keeping the computer awake (counted), sleep, shut down,
// restart, through systemd-logind on the system bus.
#pragma once

#include "tr_cmd.h"

TRResult pwr_deny(const char *name, const TRValue &args);
TRResult pwr_allow(const char *name, const TRValue &args);
TRResult pwr_reset(const char *name, const TRValue &args);
TRResult pwr_sleep(const char *name, const TRValue &args);
TRResult pwr_shutdown(const char *name, const TRValue &args);
TRResult pwr_restart(const char *name, const TRValue &args);
