// Installs one package the way the update check does: bench_install [--library-kdf] <executable folder> <package>.
// The folder holds ContentKey.txt; the script around it does the timing and the comparison. --library-kdf takes
// the key derivation a processor without SHA extensions gets (OpenSSL's), to measure that path here too.

#include "Platform/ExecutableFolder.h"
#include "Update/Install.h"
#include "Zip/Pbkdf2.h"

#include <QString>

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--library-kdf") == 0) {
        Zip::UseShaExtensions(false);
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: bench_install [--library-kdf] <executable folder> <package>\n");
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
