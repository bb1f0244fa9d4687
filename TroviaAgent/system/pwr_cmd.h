// Power management: keeping the computer awake (counted), sleep, shut down,
// restart, through systemd-logind on the system bus.
#pragma once

#include "core/tr_cmd.h"

TRResult cmd_pm_deny(const char *name, const TRValue &args);
TRResult cmd_pm_allow(const char *name, const TRValue &args);
TRResult cmd_pm_reset(const char *name, const TRValue &args);
TRResult cmd_pm_sleep(const char *name, const TRValue &args);
TRResult cmd_pm_shutdown(const char *name, const TRValue &args);
TRResult cmd_pm_restart(const char *name, const TRValue &args);
