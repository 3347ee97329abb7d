// One Qt application for the whole test program: the updater's client and waits need its event loop.

#include "CheckTestMain.h"

#include "Update/AutoUpgrade.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace CheckSupport {

ProgressSubscriber& CurrentSubscriber() {
    static ProgressSubscriber subscriber;
    return subscriber;
}

} // namespace CheckSupport

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Subscribers can only be added, so one stays for the whole run and calls what the running test wants.
    AutoUpgrade::Progress().Add([](const QString& text) {
        if (CheckSupport::CurrentSubscriber())
            CheckSupport::CurrentSubscriber()(text);
    });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
