#pragma once

// What the version query and the package download agree on about addresses and answers.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class QNetworkReply;
class QUrl;

namespace AutoUpgrade {

// An absolute http or https address with a host: the only kind the updater asks for.
bool IsHttpAddress(const QUrl& address);

// A status from 200 to 299.
bool IsSuccessStatus(int status);

// The status of an answer as "404 Not Found", or the bare code when the answer gave no reason phrase.
QString StatusText(const QNetworkReply& reply);

// The body length that a Content-Length field announces. A list of one value repeated ("N, N", which is also
// how the field sent twice reads) is that value; a value that is no number announces none, as the client
// itself reads it.
struct AnnouncedLength {
    qint64 length = -1;       // -1 when none is announced
    bool conflicting = false; // values that differ: the body's end cannot be known
};
AnnouncedLength ContentLengthOf(const QByteArray& field);

} // namespace AutoUpgrade
