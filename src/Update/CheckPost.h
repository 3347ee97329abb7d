#pragma once

// The version query: a JSON text posted to the update service.

#include <QCoroTask>
#include <QString>

namespace AutoUpgrade {

QCoro::Task<QString> PostJsonAsync(QString url, QString json);

} // namespace AutoUpgrade
