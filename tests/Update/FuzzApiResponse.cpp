// Any text read as the service's answer yields a record, none, or a JsonError: never a crash and never
// another failure. Whatever reads as a WebConfig writes back to a text that reads as the same record.

#include "Update/JsonContext.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        UpgradeJsonContext::Document document = UpgradeJsonContext::Parse(text);
        const auto answer = UpgradeJsonContext::ReadApiResponse(std::move(document));
        if (answer && answer->Data && answer->Data->WebVersion)
            (void)answer->Data->WebVersion->OssPath.size();
    } catch (const JsonError&) {
    }
    try {
        if (const auto config = UpgradeJsonContext::ReadWebConfig(text)) {
            const QString written = UpgradeJsonContext::WriteWebConfig(*config);
            const auto again = UpgradeJsonContext::ReadWebConfig(written);
            if (!again || again->AppWebId != config->AppWebId || again->AppCode != config->AppCode ||
                again->AppCode.isNull() != config->AppCode.isNull())
                std::abort();
            for (QChar c : written)
                if (c != u'\n' && (c < u' ' || c > u'~'))
                    std::abort();
        }
    } catch (const JsonError&) {
    }
    return 0;
}
