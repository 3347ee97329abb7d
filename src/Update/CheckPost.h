#pragma once

// The version query: a JSON text posted to the update service.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QtGlobal>

#include <stdexcept>

namespace AutoUpgrade {

// The answer is held whole, as text and as the parsed document, and logged whole; real ones are under 1 KiB.
// A larger one is refused, so that a broken service cannot take the program's memory at every start.
inline constexpr qint64 MaxAnswerBytes = 16 * 1024 * 1024;
// How much of a refused answer the log shows.
inline constexpr qsizetype AnswerHeadBytes = 1024;

// An answer past MaxAnswerBytes. what() is the failure's text for the user.
class AnswerTooLarge : public std::runtime_error {
public:
    AnswerTooLarge(qint64 size, bool announced, QByteArray head, qsizetype headBytes);
    qint64 size;         // the announced length, or what had arrived when the reading stopped
    bool announced;      // size is the announced length
    QByteArray head;     // the answer's first headBytes bytes, as UTF-8 text
    qsizetype headBytes; // at most AnswerHeadBytes
};

// Posts json as UTF-8 and completes with the whole answer as text, in UTF-8: decoded by the charset its
// content type names, else by its byte-order mark, else as UTF-8. Throws for an address that is not http(s),
// a failed request, the 20 s limit over the whole exchange, a status outside 2xx, and AnswerTooLarge.
QCoro::Task<QByteArray> PostJsonAsync(QString url, QString json);

} // namespace AutoUpgrade
