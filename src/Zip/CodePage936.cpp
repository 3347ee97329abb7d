#include "Zip/CodePage936.h"

#include <QStringDecoder>

namespace Zip {

const char* CodePage936Name() {
    // ICU's windows-936 table is code page 936 itself; GBK is the same for every name a packer writes.
    static const char* const name = QStringDecoder("windows-936").isValid() ? "windows-936" : "GBK";
    return name;
}

bool CodePage936Available() {
    return QStringDecoder(CodePage936Name()).isValid();
}

} // namespace Zip
