// Times AutoUpgrade::DownloadAsync of one address into one file, the way the update check runs it: on the
// UI thread's event loop, with a Progress subscriber. Usage: download_bench URL FILE [RUNS]
// Prints one line per run: "seconds bytes".

#include "Update/AutoUpgrade.h"
#include "Update/Download.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "Platform/ExecutableFolder.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_bench URL FILE [RUNS]\n");
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString file = QString::fromLocal8Bit(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    // The update log of a failed run goes to a folder of its own, not beside this program.
    QTemporaryDir logs;
    Platform::SetExecutableFolder(logs.path().toStdString());
    int texts = 0;
    AutoUpgrade::Progress().Add([&](const QString&) { ++texts; });

    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        const bool ok = QCoro::waitFor(AutoUpgrade::DownloadAsync(url, file));
        const double seconds = clock.nsecsElapsed() / 1e9;
        if (!ok) {
            std::fprintf(stderr, "download failed; see %s/logs/upgrade.log\n", qPrintable(logs.path()));
            logs.setAutoRemove(false);
            return 1;
        }
        std::printf("%.6f %lld\n", seconds, static_cast<long long>(std::filesystem::file_size(file.toStdString())));
        std::fflush(stdout);
    }
    return 0;
}
