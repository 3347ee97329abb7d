#pragma once

#include <QString>

#include <functional>

namespace CheckSupport {

using ProgressSubscriber = std::function<void(const QString&)>;

// What the one Progress subscriber of the test program calls; empty for nothing.
ProgressSubscriber& CurrentSubscriber();

// Sets the subscriber for one test and clears it afterwards.
class ScopedSubscriber {
public:
    explicit ScopedSubscriber(ProgressSubscriber subscriber) { CurrentSubscriber() = std::move(subscriber); }
    ~ScopedSubscriber() { CurrentSubscriber() = {}; }
};

} // namespace CheckSupport
