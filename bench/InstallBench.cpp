// Installs one package the way the update check does:
// bench_install [--without-sha-extensions] <executable folder> <package>.
// The folder holds ContentKey.txt; the script around it does the timing and the comparison.
// --without-sha-extensions installs as on a processor without them (see WithoutShaExtensions.h), so that this
// path can be measured on any processor.

#include "Platform/ExecutableFolder.h"
#include "Update/Install.h"
#include "WithoutShaExtensions.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--without-sha-extensions") == 0) {
        RunWithoutShaExtensions(argv);
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: bench_install [--without-sha-extensions] <executable folder> <package>\n");
        return 2;
    }
    Platform::SetExecutableFolder(argv[first]);
    try {
        AutoUpgrade::ApplyWebPackage(QString::fromLocal8Bit(argv[first + 1]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_install: %s\n", e.what());
        return 1;
    }
    return 0;
}
