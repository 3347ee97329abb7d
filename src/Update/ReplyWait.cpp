#include "Update/ReplyWait.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace AutoUpgrade {

void ReplyWait::await_suspend(std::coroutine_handle<> handle) {
    waiting = handle;
    auto check = [this] {
        if (Ready())
            Wake();
    };
    connections.push_back(QObject::connect(reply, &QNetworkReply::readyRead, reply, check));
    connections.push_back(QObject::connect(reply, &QNetworkReply::finished, reply, check));
    if (until == Until::Headers)
        connections.push_back(QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check));
    connections.push_back(QObject::connect(timer, &QTimer::timeout, timer, [this] {
        timedOut = true;
        Wake();
    }));
    // What is left, rounded up to whole milliseconds; a coarse timer may run out a little early, and the
    // limits are the user's wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    timer->setTimerType(Qt::PreciseTimer);
    timer->start(static_cast<int>(std::max<decltype(left)>(left, 0)));
}

bool ReplyWait::Ready() const {
    if (until == Until::Headers)
        return reply->isFinished() || reply->bytesAvailable() > 0 ||
               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    return reply->bytesAvailable() > 0 || reply->isFinished();
}

void ReplyWait::Disconnect() {
    if (connections.empty())
        return;
    for (const auto& c : connections)
        QObject::disconnect(c);
    connections.clear();
    timer->stop();
}

// Resumes from the event loop, not from inside the reply's signal: the caller may abort the reply, which the
// client does not expect while it is still emitting.
void ReplyWait::Wake() {
    Disconnect();
    auto handle = std::exchange(waiting, {});
    if (handle)
        QMetaObject::invokeMethod(
            timer, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace AutoUpgrade
