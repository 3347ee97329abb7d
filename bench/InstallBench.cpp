// Installs one package the way the update check does: bench_install <executable folder> <package>.
// The folder holds ContentKey.txt; the script around it does the timing and the comparison.

#include "Platform/ExecutableFolder.h"
#include "Update/Install.h"

#include <QString>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_install <executable folder> <package>\n");
        return 2;
    }
    Platform::SetExecutableFolder(argv[1]);
    try {
        AutoUpgrade::ApplyWebPackage(QString::fromLocal8Bit(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_install: %s\n", e.what());
        return 1;
    }
    return 0;
}
