#pragma once

#include <QNetworkReply>
#include <QObject>

namespace AutoUpgrade {

// Deletes a Qt object from the event loop, so that a reply or timer may still be signalling when it is dropped.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Aborts a reply that has not finished on every way out, which closes the connection of an unfinished body;
// a finished one is left alone.
struct AbortUnfinished {
    explicit AbortUnfinished(QNetworkReply* r) : reply(r) {}
    AbortUnfinished(const AbortUnfinished&) = delete;
    AbortUnfinished& operator=(const AbortUnfinished&) = delete;
    ~AbortUnfinished() {
        if (!reply->isFinished())
            reply->abort();
    }
    QNetworkReply* reply;
};

// Lets the client read no more than bytes ahead of us. Set straight after the request is made, the limit is
// lost: the client takes it only once the request has started, which happens from the event loop.
inline void LimitReadAhead(QNetworkReply* reply, qint64 bytes) {
    QMetaObject::invokeMethod(
        reply, [reply, bytes] { reply->setReadBufferSize(bytes); }, Qt::QueuedConnection);
}

} // namespace AutoUpgrade
