#pragma once

// The single-instance lock: a listening socket on a port derived from AppCode, held until the process ends.

#include <QString>

namespace AutoUpgrade {

// Takes the single-instance port derived from AppCode of UpgradeConfig.xml. Never fails.
void InitSingleInstance();

// True unless InitSingleInstance failed to take the single-instance port.
bool IsSingleInstanceHeld();

namespace detail {
// The single-instance port of an application code: 46000 to 46999.
int SingleInstancePort(const QString& appCode);
// The socket that holds the single-instance port, or -1 when none is held.
int SingleInstanceListener();
void SetSingleInstanceHeld(bool held);
} // namespace detail

} // namespace AutoUpgrade
