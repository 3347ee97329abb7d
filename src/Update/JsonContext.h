#pragma once

// The one JSON context of the update records: WebConfig.json written and read, and the service's answer read
// from its parsed document, with the conventions they share.

#include "Update/JsonDocument.h"
#include "Update/Records.h"

#include <QString>

#include <optional>

namespace UpgradeJsonContext {

// The indented written form: "{\n  \"AppWebId\": 0,\n  \"AppCode\": \"\"\n}".
QString WriteWebConfig(const WebConfig& config);

// None when the text is the JSON literal null. Throws JsonError.
std::optional<WebConfig> ReadWebConfig(const QString& json);

// None when the root value is the JSON literal null. Throws JsonError.
std::optional<ApiResponse> ReadApiResponse(Document document);

} // namespace UpgradeJsonContext
