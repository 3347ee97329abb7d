#pragma once

#include <QString>

namespace Program {

// True when text begins with "http://" or "https://"; only the ASCII letters of the prefix match either case.
bool IsStartAddress(const QString& text);

} // namespace Program
