#pragma once

// A coroutine's wait for a network reply, bounded by a deadline.

#include <QMetaObject>

#include <chrono>
#include <coroutine>
#include <vector>

class QNetworkReply;
class QTimer;

namespace AutoUpgrade {

// Suspends until the reply has its headers (Headers) or has body bytes to read or has ended (Body), or until
// the deadline passes. Resumes on the thread of the reply, which is the caller's, from its event loop. The
// timer is the caller's, so that one serves every wait of a request.
class ReplyWait {
public:
    enum class Until { Headers, Body };
    using Clock = std::chrono::steady_clock;

    ReplyWait(QNetworkReply* reply, QTimer* timer, Until until, Clock::time_point deadline)
        : reply(reply), timer(timer), until(until), deadline(deadline) {}
    ~ReplyWait() { Disconnect(); }

    bool await_ready() const { return Ready(); }
    void await_suspend(std::coroutine_handle<> handle);
    // False when the wait ran out of time.
    bool await_resume() const { return !timedOut; }

private:
    bool Ready() const;
    void Disconnect();
    void Wake();

    QNetworkReply* reply;
    QTimer* timer;
    Until until;
    Clock::time_point deadline;
    bool timedOut = false;
    std::coroutine_handle<> waiting;
    std::vector<QMetaObject::Connection> connections;
};

} // namespace AutoUpgrade
