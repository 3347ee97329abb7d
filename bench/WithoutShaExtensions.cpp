#include "WithoutShaExtensions.h"

#include "Zip/Pbkdf2.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

void RunWithoutShaExtensions(char** argv) {
    const char* set = std::getenv("OPENSSL_ia32cap");
    if (!set || std::strcmp(set, OpenSslWithoutSha) != 0) {
        setenv("OPENSSL_ia32cap", OpenSslWithoutSha, 1);
        execv("/proc/self/exe", argv);
        std::perror("re-executing with OPENSSL_ia32cap set");
        std::exit(2);
    }
    // "OPENSSL_ia32cap=0x...:0x...": the second word's low half is cpuid leaf 7's EBX, whose bit 29 is SHA.
    const char* settings = OPENSSL_info(OPENSSL_INFO_CPU_SETTINGS);
    const char* second = settings ? std::strchr(settings, ':') : nullptr;
    if (!second || (std::strtoull(second + 1, nullptr, 16) >> 29 & 1) != 0) {
        std::fprintf(stderr, "OpenSSL did not take OPENSSL_ia32cap=%s (its settings: %s)\n", OpenSslWithoutSha,
                     settings ? settings : "none");
        std::exit(2);
    }
    Zip::UseShaExtensions(false);
}
