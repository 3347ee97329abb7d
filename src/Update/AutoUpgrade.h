#pragma once

// Shared state of the web package updater: the HTTP client, the progress event and the update log (the
// single-instance flag is SingleInstance.h's). Failures of the updater are std::exception objects whose what()
// is UTF-8 text.

#include <QByteArrayView>
#include <QString>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <stdexcept>

class QNetworkAccessManager;

namespace AutoUpgrade {

// One-time set-up of the shared state; runs at the first use of anything here and changes nothing later.
void EnsureInitialized();

// The one HTTP client of the updater, made on first use. Call it on the UI thread only.
QNetworkAccessManager& Http();

// Limit of one request's wait, in milliseconds (20 seconds).
inline constexpr int HttpTimeoutMs = 20000;

// Throws when the system offers no decoder for code page 936 (GBK), which ZIP entry names need.
void RequireCodePage936();

// Appends "yyyy-MM-dd HH:mm:ss <message>\n" to logs/upgrade.log beside the executable. Never fails.
void Log(const QString& message);
// The same for a message already in UTF-8, given in pieces, so that a large one needs no text of its own.
void Log(std::initializer_list<QByteArrayView> utf8Pieces);

// A progress subscriber gets one text; a null QString stands for an absent text.
using ProgressSubscriber = std::function<void(const QString&)>;

// The Progress event: subscribers are only ever added; raising calls them in the order of adding, on the
// raising thread. Adding is lock-free: the list is an immutable chain swapped in by compare-and-swap.
class ProgressEvent {
public:
    void Add(ProgressSubscriber subscriber);
    bool HasSubscribers() const { return head.load(std::memory_order_acquire) != nullptr; }
    // A failing subscriber stops the calls of the ones after it; its exception reaches the raiser.
    void Raise(const QString& text) const;

private:
    struct Node {
        ProgressSubscriber subscriber;
        const Node* next; // the subscriber added before this one
    };
    std::atomic<const Node*> head{nullptr};
};

ProgressEvent& Progress();

// A failure of the updater with message as its what().
std::runtime_error Failure(const QString& message);

} // namespace AutoUpgrade
