#pragma once

// What the version query and the package download agree on about addresses and answers.

#include <QString>

class QNetworkReply;
class QUrl;

namespace AutoUpgrade {

// An absolute http or https address with a host: the only kind the updater asks for.
bool IsHttpAddress(const QUrl& address);

// A status from 200 to 299.
bool IsSuccessStatus(int status);

// The status of an answer as "404 Not Found", or the bare code when the answer gave no reason phrase.
QString StatusText(const QNetworkReply& reply);

} // namespace AutoUpgrade
